'use strict';
// Installs the benchmark's own dependencies (the peers) on first use.
// hnswlib-node compiles with node-gyp, which is pointed at the headers that
// came with this node, so nothing is downloaded; package.json's allowScripts
// approves the two install scripts.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const BENCH = __dirname;

function nodeHeadersDir() {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  return fs.existsSync(path.join(prefix, 'include', 'node', 'node.h')) ? prefix : null;
}

function installed() {
  const marker = path.join(BENCH, 'node_modules', '.package-lock.json');
  if (!fs.existsSync(marker)) return false;
  if (fs.statSync(marker).mtimeMs < fs.statSync(path.join(BENCH, 'package-lock.json')).mtimeMs) return false;
  return ['usearch', 'hnswlib-node', 'minisearch', '@orama/orama', 'better-sqlite3'].every((p) => fs.existsSync(path.join(BENCH, 'node_modules', p)));
}

function ensureBenchDependencies() {
  if (installed()) return;
  const env = { ...process.env };
  const headers = nodeHeadersDir();
  if (headers) env.npm_config_nodedir = headers;
  else console.warn('bench: no Node headers next to this node; node-gyp will try to download them');
  console.log('bench: installing the peers (first run only)');
  const r = spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--foreground-scripts'], { cwd: BENCH, stdio: 'inherit', env });
  if (r.status !== 0) {
    console.error('bench: installing the peers failed; see above');
    process.exit(r.status || 1);
  }
}

module.exports = { ensureBenchDependencies };

if (require.main === module) ensureBenchDependencies();
