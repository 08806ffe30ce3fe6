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

// Runs body(mount) on a small tmpfs of `size` mounted for it (a full disk on demand), unmounted after;
// skips the test where no tmpfs can be mounted (not root).
async function withTmpfs(t, size, body) {
  const mount = tmpDir();
  const m = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', mount]);
  if (m.status !== 0) return t.skip('cannot mount a tmpfs here (needs root)');
  try {
    return await body(mount);
  } finally {
    spawnSync('umount', [mount]);
  }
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

// What a child run as another user (to limit its process count) requires, and the environment it needs:
// ROOT itself when every directory above it and the binary lets others in; else, for a checkout in a
// private folder (one made by mktemp -d, say), a world-readable copy of lib/ and of the binary this
// process loaded, named by HYBRIDSTORE_MODULE.
function moduleForOtherUsers() {
  const binary = require(path.join(ROOT, 'lib', 'binding')).resolveBinding();
  const reachable = (file) => {
    for (let d = path.dirname(file); ; d = path.dirname(d)) {
      if ((fs.statSync(d).mode & 0o001) === 0) return false;
      if (d === path.dirname(d)) return (fs.statSync(file).mode & 0o004) !== 0;
    }
  };
  if (reachable(path.join(ROOT, 'lib', 'index.js')) && reachable(binary)) return { entry: ROOT, env: process.env };
  const dir = tmpDir('hybridstore-module-');
  fs.cpSync(path.join(ROOT, 'lib'), path.join(dir, 'lib'), { recursive: true });
  const copy = path.join(dir, 'vector_store.node');
  fs.copyFileSync(binary, copy);
  const open = (p) => {
    fs.chmodSync(p, fs.statSync(p).isDirectory() || p === copy ? 0o755 : 0o644);
    if (fs.statSync(p).isDirectory()) for (const name of fs.readdirSync(p)) open(path.join(p, name));
  };
  open(dir);
  return { entry: path.join(dir, 'lib', 'index.js'), env: { ...process.env, HYBRIDSTORE_MODULE: copy } };
}

// Set when the tests run against a sanitizer build of the module.
const SANITIZED = Boolean(process.env.HYBRIDSTORE_SANITIZED);

module.exports = { ROOT, VectorStore, runChild, tmpDir, withTmpfs, removeTree, doc, fixtureDir, f32, rng, SANITIZED, moduleForOtherUsers };
