'use strict';
// Loads under hostile directories: files that change or are not files, and a
// standard error stream that cannot keep up. Each load runs in a child
// process, so a crash shows as a signal and a hang as a timeout.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawn, spawnSync, execFileSync } = require('child_process');
const { ROOT, fixtureDir, doc, moduleForOtherUsers } = require('./helpers');

const MODES = ['loadDir', 'loadDirMMap', 'loadDirAdaptive'];
const D = (id, extra) => doc(id, 'some words', [1, 2], extra);

function child(script, { timeout = 60000 } = {}) {
  const body = `const { VectorStore } = require(${JSON.stringify(ROOT)});\nconst fs = require('fs');\n${script}`;
  return spawnSync(process.execPath, ['-e', body], { encoding: 'utf8', timeout, killSignal: 'SIGKILL' });
}

test('a FIFO named *.json is skipped with a line, in every mode', () => {
  const dir = fixtureDir({ 'ok.json': D('ok') });
  const fifo = path.join(dir, 'pipe.json');
  execFileSync('mkfifo', [fifo]);
  for (const method of MODES) {
    // Used to block in open() for ever, with every parser thread spinning.
    const r = child(`const s = new VectorStore(2); s.${method}(${JSON.stringify(dir)}); console.log(s.size());`,
      { timeout: 20000 });
    assert.equal(r.signal, null, `${method} did not return`);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), '1', method);
    const lines = r.stderr.split('\n').filter((l) => l.includes(fifo));
    assert.equal(lines.length, 1, `${method}: ${r.stderr}`);
  }
});

test('files rewritten by another process during loads never crash them', () => {
  const files = {};
  const array = Array.from({ length: 2000 }, (_, i) => D(`d${i}`));
  for (let f = 0; f < 40; f++) files[`f${f}.json`] = array;
  const dir = fixtureDir(files);
  const content = fs.readFileSync(path.join(dir, 'f0.json'));
  // A second process rewrites the files as fs.writeFileSync does: truncate, then write.
  const writer = spawn(process.execPath, ['-e', `
    const fs = require('fs');
    const content = fs.readFileSync(${JSON.stringify(path.join(dir, 'f0.json'))});
    for (let round = 0; ; round++) {
      for (let f = 0; f < 40; f++) {
        fs.writeFileSync(${JSON.stringify(dir)} + '/f' + f + '.json', round % 2 ? content : content.subarray(0, content.length >> 2));
      }
    }`], { stdio: 'ignore' });
  try {
    for (const method of MODES) {
      const r = child(`
        for (let run = 0; run < 8; run++) {
          const s = new VectorStore(2);
          s.${method}(${JSON.stringify(dir)});
          if (!s.isFinalized()) throw new Error('not finalized');
        }
        console.log('done');`);
      assert.equal(r.signal, null, `${method} died of ${r.signal}`);
      assert.equal(r.status, 0, r.stderr.slice(-2000));
      assert.equal(r.stdout.trim(), 'done');
    }
  } finally {
    writer.kill('SIGKILL');
    fs.writeFileSync(path.join(dir, 'f0.json'), content);
  }
});

test('every line reaches a slow reader of a non-blocking standard error stream', async () => {
  const LINES = 5000;
  const bad = Array.from({ length: LINES }, (_, i) => ({ id: `b${i}`, text: 't', metadata: { embedding: [1] } }));
  const dir = fixtureDir({ 'bad.json': bad });
  // Touching process.stderr makes Node switch the pipe to non-blocking mode.
  const proc = spawn(process.execPath, ['-e', `
    process.stderr.write('');
    const { VectorStore } = require(${JSON.stringify(ROOT)});
    const s = new VectorStore(2);
    s.loadDirMMap(${JSON.stringify(dir)});
    console.log(s.size());`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.pause();
  setTimeout(() => {
    proc.stderr.on('data', (chunk) => { stderr += chunk; });
    proc.stderr.resume();
  }, 1500);
  const [code, signal] = await new Promise((resolve) => proc.on('close', (c, s) => resolve([c, s])));
  assert.equal(signal, null);
  assert.equal(code, 0, stderr.slice(-2000));
  const lines = stderr.split('\n').filter((l) => l !== '');
  const file = path.join(dir, 'bad.json');
  const adding = lines.filter((l, i) => l === `Error adding document from ${file} [${i}]: Embedding dimension mismatch: expected 2, got 1`);
  assert.equal(adding.length, LINES);
  assert.equal(lines.length, LINES, 'no line split or mixed');
});

test('documents whose metadata is not JSON are refused by every loader', () => {
  const good = JSON.stringify(D('good', { tags: ['a', 'b'], n: -1.5e3, ok: true, none: null, s: 'é\\n' }));
  const bad = {
    tru: '{"id":"a","text":"t","metadata":{"embedding":[1,2],"x":tru}}',
    nan: '{"id":"a","text":"t","metadata":{"embedding":[1,2],"x":NaN}}',
    zero: '{"id":"a","text":"t","metadata":{"embedding":[1,2],"x":01}}',
    hole: '{"id":"a","text":"t","metadata":{"embedding":[1,2],"x":[1,,2]}}',
    comma: '{"id":"a","text":"t","metadata":{"embedding":[1,2],"x":1,}}',
    escape: '{"id":"a","text":"t","metadata":{"embedding":[1,2],"x":"\\q"}}',
    key: '{"id":"a","text":"t","metadata":{"embedding":[1,2],x:1}}',
  };
  const files = { 'good.json': good };
  for (const [name, json] of Object.entries(bad)) files[`${name}.json`] = json;
  const dir = fixtureDir(files);
  for (const method of MODES) {
    const r = child(`
      const s = new VectorStore(2);
      s.${method}(${JSON.stringify(dir)});
      const results = s.searchVector(new Float32Array([1, 0]), 100);
      console.log(JSON.stringify(results.map((x) => JSON.parse(x.metadata_json))));`);
    assert.equal(r.status, 0, r.stderr);
    const metadata = JSON.parse(r.stdout);
    assert.equal(metadata.length, 1, method);
    assert.deepEqual(metadata[0].tags, ['a', 'b']);
    for (const name of Object.keys(bad)) {
      const file = path.join(dir, `${name}.json`);
      assert.match(r.stderr, new RegExp(`^Error adding document from ${file}: Invalid JSON: .+$`, 'm'), `${method} ${name}`);
    }
  }
});

test('a load whose threads cannot start throws an Error and leaves the store open', (t) => {
  if (process.getuid?.() !== 0) return t.skip('needs root, to drop to a user whose process count can be limited');
  const dir = fixtureDir(Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`f${i}.json`, D(`d${i}`)])));
  fs.chmodSync(dir, 0o755);
  const { entry, env } = moduleForOtherUsers();
  const script = `
    const { VectorStore } = require(${JSON.stringify(entry)});
    const s = new VectorStore(2);
    let message = null;
    try { s.loadDirMMap(${JSON.stringify(dir)}); } catch (e) { message = e.message; }
    console.log(JSON.stringify({ message, finalized: s.isFinalized() }));`;
  // A user of its own, so that other tests' processes do not count against
  // its limit; Node starts within 8 tasks, a load needs a thread per core more.
  const r = spawnSync('setpriv', ['--reuid=65532', '--regid=65532', '--clear-groups',
    'prlimit', '--nproc=8', process.execPath, '-e', script], { encoding: 'utf8', timeout: 60000, env });
  assert.equal(r.signal, null, r.stderr);  // was SIGABRT: "terminate called without an active exception"
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.match(out.message, /could not start a loader thread: Resource temporarily unavailable; the store stays open/);
  assert.equal(out.finalized, false);
});
