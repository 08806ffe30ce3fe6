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

function build({ force = false } = {}) {
  if (!force && !isStale()) return;
  ensureSystemPackages();
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [ROOT] });
  const jobs = String(Math.max(1, require('os').availableParallelism?.() ?? require('os').cpus().length));
  const r = spawnSync(process.execPath, [cmakeJs, 'compile', '--parallel', jobs], {
    cwd: ROOT,
    stdio: 'inherit',
  });
  if (r.status !== 0) {
    console.error('hybridstore: building the native module failed');
    process.exit(r.status || 1);
  }
}

module.exports = { build, OUTPUT };

if (require.main === module) build({ force: process.argv.includes('--force') });
