'use strict';
// What the JavaScript tests share: the module, child processes, temporary directories, documents and a seeded random source.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const { VectorStore } = require(ROOT);

// Runs a script in a fresh node process; `VectorStore` and `fs` are in scope.
function runChild(body, { env, nodeArgs = [] } = {}) {
  const script = `const { VectorStore } = require(${JSON.stringify(ROOT)});\nconst fs = require('fs');\n${body}`;
  const r = spawnSync(process.execPath, [...nodeArgs, '-e', script], { encoding: 'utf8', env: { ...process.env, ...env } });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

// Directories made by tmpDir, removed when the process exits.
const made = [];

// Removes dir and everything in it, whatever the tests did to its permissions.
function removeTree(dir) {
  const open = (p) => {
    let st;
    try {
      st = fs.lstatSync(p);
    } catch {
      return;
    }
    if (!st.isDirectory()) return;
    try {
      fs.chmodSync(p, 0o700);
    } catch {}
    let names = [];
    try {
      names = fs.readdirSync(p);
    } catch {}
    for (const name of names) open(path.join(p, name));
  };
  open(dir);
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
}

process.on('exit', () => {
  for (const dir of made) {
    try {
      removeTree(dir);
    } catch (e) {
      process.stderr.write(`could not remove ${dir}: ${e.message}\n`);
    }
  }
});

function tmpDir(prefix = 'hybridstore-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

function doc(id, text, embedding, extra = {}) {
  return { id, text, metadata: { embedding, ...extra } };
}

// Writes files given as { name: content } (strings or objects) into a new directory.
function fixtureDir(files) {
  const dir = tmpDir();
  for (const [name, content] of Object.entries(files)) {
    const p = path.join(dir, name);
    fs.writeFileSync(p, typeof content === 'string' || Buffer.isBuffer(content) ? content : JSON.stringify(content));
  }
  return dir;
}

// The value a float32 holds, widened to double.
const f32 = (x) => Math.fround(x);

// Deterministic pseudo-random numbers in [0, 1).
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Set when the tests run against a sanitizer build of the module.
const SANITIZED = Boolean(process.env.HYBRIDSTORE_SANITIZED);

module.exports = { ROOT, VectorStore, runChild, tmpDir, removeTree, doc, fixtureDir, f32, rng, SANITIZED };
