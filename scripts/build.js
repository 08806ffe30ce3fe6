'use strict';
// Builds build/Release/vector_store.node with cmake-js when it is missing or
// older than its sources (or always, with --force).
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { ensureSystemPackages } = require('./system-deps');

const ROOT = path.resolve(__dirname, '..');
const OUTPUT = path.join(ROOT, 'build', 'Release', 'vector_store.node');

function newestSource() {
  let newest = 0;
  const visit = (p) => {
    const st = fs.statSync(p);
    if (st.isDirectory()) fs.readdirSync(p).forEach((e) => visit(path.join(p, e)));
    else newest = Math.max(newest, st.mtimeMs);
  };
  visit(path.join(ROOT, 'src'));
  visit(path.join(ROOT, 'CMakeLists.txt'));
  return newest;
}

function isStale() {
  if (!fs.existsSync(OUTPUT)) return true;
  return fs.statSync(OUTPUT).mtimeMs < newestSource();
}

// Threads for a build: all the machine has.
const jobs = String(Math.max(1, require('os').availableParallelism?.() ?? require('os').cpus().length));

// Runs `cmake-js compile` in the project with extra arguments; true when it succeeded.
function cmakeJsCompile(extraArgs = []) {
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [ROOT] });
  const r = spawnSync(process.execPath, [cmakeJs, 'compile', '--parallel', jobs, ...extraArgs], { cwd: ROOT, stdio: 'inherit' });
  return r.status === 0;
}

function build({ force = false } = {}) {
  if (!force && !isStale()) return;
  ensureSystemPackages();
  if (!cmakeJsCompile()) {
    console.error('hybridstore: building the native module failed');
    process.exit(1);
  }
}

module.exports = { build, cmakeJsCompile, jobs, OUTPUT };

if (require.main === module) build({ force: process.argv.includes('--force') });
