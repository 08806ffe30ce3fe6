'use strict';
// The set-up step that `npm test` and `npm start` run first: system packages,
// npm dependencies, then the native module, each only when missing or stale.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { ensureSystemPackages } = require('./system-deps');

const ROOT = path.resolve(__dirname, '..');

function mtime(p) {
  try {
    return fs.statSync(p).mtimeMs;
  } catch {
    return -1;
  }
}

function setup({ withTests = false } = {}) {
  ensureSystemPackages({ withTests });
  const modules = path.join(ROOT, 'node_modules');
  const lock = path.join(ROOT, 'package-lock.json');
  if (mtime(modules) < 0 || mtime(path.join(modules, '.package-lock.json')) < mtime(lock)) {
    // --ignore-scripts: the build below is ours to run, once.
    const r = spawnSync('npm', ['install', '--ignore-scripts', '--no-audit', '--no-fund'], { cwd: ROOT, stdio: 'inherit' });
    if (r.status !== 0) process.exit(r.status || 1);
  }
  require('./build').build();
}

module.exports = { setup };

if (require.main === module) setup({ withTests: process.env.npm_lifecycle_event === 'test' || process.argv.includes('--tests') });
