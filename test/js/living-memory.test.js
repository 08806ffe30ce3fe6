'use strict';
// Replaced and removed documents give their memory back: a store whose every
// document was replaced once holds about what a fresh store of the same
// documents does.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild, SANITIZED } = require('./helpers');

const N = 100000;
const DIM = 64;

// Builds a store in a child and prints its settled resident memory. Documents
// are made on the fly from their number and version, so that the JavaScript
// heap holds none of them.
function residentBytes(body) {
  const r = runChild(
    `
const DIM = ${DIM}, N = ${N};
const WORDS = Array.from({ length: 3000 }, (_, i) => 'w' + i.toString(36));
function make(i, version) {
  let s = (i * 2654435761 + version * 40503) >>> 0;
  const r = () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
  const text = Array.from({ length: 12 + Math.floor(r() * 20) }, () => WORDS[Math.floor(r() * r() * 3000)]).join(' ');
  const embedding = new Float32Array(DIM);
  for (let j = 0; j < DIM; j++) embedding[j] = r() - 0.5;
  return { id: 'doc-' + i, text, metadata: { embedding, version } };
}
${body}
for (let i = 0; i < 3; i++) global.gc();
console.log(process.memoryUsage().rss);
`,
    { nodeArgs: ['--expose-gc'] },
  );
  assert.equal(r.status, 0, r.stderr);
  return Number(r.stdout.trim().split('\n').pop());
}

test('after every document of a 100,000-document store is replaced once, it holds at most 1.3x a fresh store',
  { skip: SANITIZED && 'memory figures of a sanitizer build say nothing' }, (t) => {
    const replaced = residentBytes(`
const store = new VectorStore(DIM);
for (let i = 0; i < N; i++) store.addDocument(make(i, 1));
store.finalize();
for (let i = 0; i < N; i++) store.upsert(make(i, 2));
if (store.size() !== N) throw new Error('size ' + store.size());
`);
    const fresh = residentBytes(`
const store = new VectorStore(DIM);
for (let i = 0; i < N; i++) store.addDocument(make(i, 2));
store.finalize();
`);
    t.diagnostic(`replaced ${(replaced / 2 ** 20).toFixed(1)} MiB, fresh ${(fresh / 2 ** 20).toFixed(1)} MiB`);
    assert.ok(replaced <= 1.3 * fresh, `replaced ${(replaced / 2 ** 20).toFixed(1)} MiB, fresh ${(fresh / 2 ** 20).toFixed(1)} MiB`);
  });
