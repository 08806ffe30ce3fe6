'use strict';
// A seeded stream of changes to a durable store, the same in the crash tests' child and parent: change i
// of a seed is made from the seed and i alone. Run as a script, it is the child: it opens the store,
// says "ready", then makes the changes from `start` on, writing out each index as its call returns.
const fs = require('fs');

const DIMENSION = 8;

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function makeDoc(r, i) {
  const id = 'd' + Math.floor(r() * 40);
  const words = Array.from({ length: 1 + Math.floor(r() * 6) }, () => 'w' + Math.floor(r() * 30));
  const embedding = Array.from({ length: DIMENSION }, () => r() * 2 - 1);
  return { id, text: words.join(' '), metadata: { embedding, g: Math.floor(r() * 4), v: i } };
}

function change(seed, i) {
  const r = rng(seed * 1000003 + i * 7919 + 1);
  r();
  const x = r();
  if (x < 0.45) return { kind: 'upsert', docs: [makeDoc(r, i)] };
  if (x < 0.65) return { kind: 'upsert', docs: Array.from({ length: 2 + Math.floor(r() * 4) }, () => makeDoc(r, i)) };
  if (x < 0.85) return { kind: 'remove', ids: Array.from({ length: 1 + Math.floor(r() * 3) }, () => 'd' + Math.floor(r() * 40)) };
  if (x < 0.93) return { kind: 'removeFilter', g: Math.floor(r() * 4) };
  return { kind: 'checkpoint' };
}

// The same change by the Promise forms (a checkpoint stays synchronous: it makes the waiting changes first).
function applyLater(store, c) {
  if (c.kind === 'upsert') return store.upsertAsync(c.docs.length === 1 ? c.docs[0] : c.docs);
  if (c.kind === 'remove') return store.removeAsync(c.ids);
  if (c.kind === 'removeFilter') return store.removeAsync({ filter: { g: c.g } });
  store.checkpoint();
  return Promise.resolve();
}

function applyToStore(store, c) {
  if (c.kind === 'upsert') store.upsert(c.docs.length === 1 ? c.docs[0] : c.docs);
  else if (c.kind === 'remove') store.remove(c.ids);
  else if (c.kind === 'removeFilter') store.remove({ filter: { g: c.g } });
  else store.checkpoint();
}

// The stored documents as a map id -> "text|g|v", after changes [0, count).
function model(seed, count) {
  const m = new Map();
  for (let i = 0; i < count; ++i) {
    const c = change(seed, i);
    if (c.kind === 'upsert') for (const d of c.docs) m.set(d.id, `${d.text}|${d.metadata.g}|${d.metadata.v}`);
    else if (c.kind === 'remove') for (const id of c.ids) m.delete(id);
    else if (c.kind === 'removeFilter') for (const [id, v] of [...m]) if (v.split('|')[1] === String(c.g)) m.delete(id);
  }
  return m;
}

function storeState(store) {
  const m = new Map();
  for (const d of store.documents()) {
    const meta = JSON.parse(d.metadata_json);
    m.set(d.id, `${d.text}|${meta.g}|${meta.v}`);
  }
  return m;
}

module.exports = { DIMENSION, change, applyToStore, applyLater, model, storeState };

if (require.main === module) {
  const [root, file, ackFile, seed, start, sync, checkpointBytes, callers] = process.argv.slice(2);
  const { VectorStore } = require(root);
  const options = { journal: true, dimension: DIMENSION, sync, log: false };
  if (Number(checkpointBytes) > 0) options.checkpointBytes = Number(checkpointBytes);
  const store = VectorStore.open(file, options);
  const ack = fs.openSync(ackFile, 'a');
  process.stdout.write('ready\n');
  if (Number(callers) > 0) {
    // Concurrent callers, each taking the next change: made, and so acknowledged, in the order taken.
    let next = Number(start);
    const caller = async () => {
      for (;;) {
        const i = next++;
        await applyLater(store, change(Number(seed), i));
        fs.writeSync(ack, `${i}\n`);
      }
    };
    for (let c = 0; c < Number(callers); ++c) caller();
  } else {
    for (let i = Number(start); ; ++i) {
      applyToStore(store, change(Number(seed), i));
      fs.writeSync(ack, `${i}\n`);
    }
  }
}
