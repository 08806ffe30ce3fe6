'use strict';
// options.mmr against a JavaScript reference of maximal marginal relevance over the same
// search's first max(k, candidates) results, on seeded random stores and queries, with
// filters, the Promise forms and a living store.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, doc, rng } = require('./helpers');

const DIM = 8;
const WORDS = ['river', 'stone', 'cat', 'dog', 'light', 'dark', 'run', 'fast'];
// Near ties between candidates' MMR values may fall either way between float32 rows and
// float64 arithmetic; a pick within this of the best is as good as the best.
const EPS = 1e-5;

function unit(v) {
  const n = Math.hypot(...v);
  return n > 0 ? v.map((x) => x / n) : v.map(() => 0);
}
const cosine = (a, b) => a.reduce((s, x, i) => s + x * b[i], 0);

// Documents in a few tight clusters, so that the best results are near copies of each other.
function makeDocs(r, count, from = 0) {
  const centers = Array.from({ length: 6 }, (_, c) => Array.from({ length: DIM }, (_, j) => Math.sin(7 * c + 3 * j + 1)));
  return Array.from({ length: count }, (_, n) => {
    const i = from + n;
    const c = centers[Math.floor(r() * centers.length)];
    const embedding = c.map((x) => Math.fround(x + (r() - 0.5) * 0.3));
    const text = Array.from({ length: 1 + Math.floor(r() * 4) }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
    return doc(`d${i}`, text, embedding, { g: i % 4, n: Math.floor(r() * 10) });
  });
}

function randomQuery(r) {
  return Array.from({ length: DIM }, () => r() * 2 - 1);
}

// Checks `picked` (the MMR results) against the pool (the plain search's results): every pick
// maximises lambda * rel - (1 - lambda) * (largest cosine to the picks before it), ties to the
// earlier candidate, and keeps its pool score.
function checkMmr(picked, pool, relevance, rows, k, lambda, what) {
  assert.equal(picked.length, Math.min(k, pool.length), `${what}: count`);
  const index = new Map(pool.map((r, i) => [r.id, i]));
  const chosen = [];
  const left = new Set(pool.map((_, i) => i));
  for (const [step, result] of picked.entries()) {
    const at = index.get(result.id);
    assert.ok(at !== undefined && left.has(at), `${what}: pick ${step} (${result.id}) from the pool, once`);
    assert.equal(result.score, pool[at].score, `${what}: ${result.id} keeps its search's score`);
    const value = (i) => {
      const closest = chosen.length === 0 ? 0 : Math.max(...chosen.map((c) => cosine(rows(pool[i].id), rows(pool[c].id))));
      return lambda * relevance[i] - (1 - lambda) * closest;
    };
    let best = -1;
    for (const i of left) if (best < 0 || value(i) > value(best)) best = i;
    const got = value(at);
    assert.ok(got >= value(best) - EPS, `${what}: pick ${step} is ${result.id} (${got}), ${pool[best].id} has ${value(best)}`);
    // Of (nearly) equal values the earlier candidate.
    for (const i of left) {
      if (i < at) {
        const earlier = value(i);
        assert.ok(earlier < got + EPS && earlier !== got, `${what}: pick ${step}: earlier ${pool[i].id} ties ${result.id}`);
      }
    }
    chosen.push(at);
    left.delete(at);
  }
}

function minmax(scores) {
  const lo = Math.min(...scores);
  const hi = Math.max(...scores);
  return scores.map((s) => (hi > lo ? (s - lo) / (hi - lo) : 1));
}

test('mmr on searchVector, search and searchHybrid agrees with the reference, filters and a living store included', async () => {
  const r = rng(32);
  const store = new VectorStore(DIM);
  const embeddings = new Map();
  const add = (docs) => {
    store.upsert(docs);
    for (const d of docs) embeddings.set(d.id, unit(d.metadata.embedding));
  };
  add(makeDocs(r, 300));
  store.finalize();
  const rows = (id) => embeddings.get(id);
  const filters = [undefined, { g: { $ne: 1 } }, { n: { $lt: 3 } }];
  let checked = 0;
  for (let round = 0; round < 4; round++) {
    for (let trial = 0; trial < 12; trial++) {
      const q = randomQuery(r);
      const k = 1 + Math.floor(r() * 12);
      const candidates = [1, 5, 20, 50, 400][Math.floor(r() * 5)];
      const lambda = [0, 0.25, 0.5, 0.9, 1][Math.floor(r() * 5)];
      const filter = filters[trial % filters.length];
      const base = filter === undefined ? {} : { filter };
      const mmr = { lambda, candidates };
      const depth = Math.max(k, candidates);
      const what = `round ${round} trial ${trial} k ${k} candidates ${candidates} lambda ${lambda}`;

      const vectorPool = store.searchVector(q, depth, base);
      const qUnit = unit(q);
      const vectorRel = vectorPool.map((p) => cosine(qUnit, rows(p.id)));
      const picked = store.searchVector(q, k, { ...base, mmr });
      checkMmr(picked, vectorPool, vectorRel, rows, k, lambda, `searchVector ${what}`);
      assert.deepEqual(await store.searchVectorAsync(q, k, { ...base, mmr }), picked, `searchVectorAsync ${what}`);
      assert.deepEqual(store.search(q, k, { ...base, mmr }), picked, `search without text ${what}`);
      // Without scaling the query: relevance is still the cosine, scores the inner products.
      const scaled = q.map((x) => x * 3);
      const rawPool = store.searchVector(scaled, depth, { ...base, normalize: false });
      checkMmr(store.searchVector(scaled, k, { ...base, normalize: false, mmr }), rawPool, vectorRel, rows, k, lambda, `normalize false ${what}`);

      const text = WORDS[Math.floor(r() * WORDS.length)] + ' ' + WORDS[Math.floor(r() * WORDS.length)];
      const hybridPool = store.searchHybrid(q, text, depth, 0.7, 0.3, { ...base, candidates: depth });
      const hybrid = store.searchHybrid(q, text, k, 0.7, 0.3, { ...base, mmr });
      checkMmr(hybrid, hybridPool, minmax(hybridPool.map((p) => p.score)), rows, k, lambda, `searchHybrid ${what}`);
      assert.deepEqual(await store.searchHybridAsync(q, text, k, 0.7, 0.3, { ...base, mmr }), hybrid);
      const searchPool = store.search(q, depth, text, { ...base, candidates: depth, terms: true });
      const viaSearch = store.search(q, k, text, { ...base, mmr, terms: true });
      checkMmr(viaSearch, searchPool, minmax(searchPool.map((p) => p.score)), rows, k, lambda, `search ${what}`);
      // Each pick keeps the terms it had in the pool.
      const termsOf = new Map(searchPool.map((p) => [p.id, p.terms]));
      for (const p of viaSearch) assert.deepEqual(p.terms, termsOf.get(p.id), `${what}: terms of ${p.id}`);

      // minScore cuts the pool first; offset drops the first picks of k + offset.
      const offset = Math.floor(r() * 4);
      const minScore = vectorPool.length > 3 ? vectorPool[3 + Math.floor(r() * (vectorPool.length - 3))].score : -1;
      const deep = Math.max(k + offset, candidates);
      const cutPool = store.searchVector(q, deep, { ...base, minScore });
      const all = store.searchVector(q, k + offset, { ...base, minScore, mmr });
      checkMmr(all, cutPool, cutPool.map((p) => cosine(qUnit, rows(p.id))), rows, k + offset, lambda, `minScore ${what}`);
      assert.deepEqual(store.searchVector(q, k, { ...base, minScore, offset, mmr }), all.slice(offset), `offset ${offset} ${what}`);
      assert.deepEqual(await store.searchVectorAsync(q, k, { ...base, minScore, offset, mmr }), all.slice(offset));
      // explain: each pick's rank is its place in the search's own ranking.
      const rankOf = new Map(cutPool.map((p, i) => [p.id, i]));
      for (const p of store.search(q, k, { ...base, minScore, offset, mmr, explain: true })) {
        assert.equal(p.vector.rank, rankOf.get(p.id), `explain ${what}`);
      }
      const hybridAll = store.searchHybrid(q, text, k + offset, 0.7, 0.3, { ...base, mmr });
      assert.deepEqual(store.searchHybrid(q, text, k, 0.7, 0.3, { ...base, mmr, offset }), hybridAll.slice(offset));
      const explained = store.searchHybrid(q, text, k, 0.7, 0.3, { ...base, mmr, explain: true });
      const places = new Map(store.searchHybrid(q, text, depth, 0.7, 0.3, { ...base, candidates: depth, explain: true }).map((p) => [p.id, p]));
      for (const p of explained) {
        assert.deepEqual([p.vector, p.keyword, p.score], [places.get(p.id).vector, places.get(p.id).keyword, places.get(p.id).score]);
      }
      checked++;
    }
    // The living store: replace some documents, remove others, add new ones.
    const ids = [...embeddings.keys()];
    const replaced = makeDocs(r, 20, 0).map((d) => ({ ...d, id: ids[Math.floor(r() * ids.length)] }));
    add(replaced);
    const gone = ids.filter(() => r() < 0.1);
    store.remove(gone);
    for (const id of gone) embeddings.delete(id);
    add(makeDocs(r, 30, 1000 + round * 100));
  }
  assert.equal(checked, 48);
});

test('mmr picks the diverse document over a near copy; lambda 1 is the plain ranking', () => {
  const store = new VectorStore(2);
  store.upsert([
    doc('a', 'x', [1, 0]),
    doc('a-copy', 'x', [1, -0.1]),
    doc('b', 'x', [0, 1]),
  ]);
  store.finalize();
  const q = [1, 0.3];
  const ids = (rs) => rs.map((p) => p.id);
  assert.deepEqual(ids(store.searchVector(q, 2)), ['a', 'a-copy']);
  assert.deepEqual(ids(store.searchVector(q, 2, { mmr: {} })), ['a', 'b']);
  assert.deepEqual(ids(store.searchVector(q, 3, { mmr: { lambda: 1 } })), ['a', 'a-copy', 'b']);
  // lambda 0: every first value is 0, so the first candidate; then the farthest from it.
  assert.deepEqual(ids(store.searchVector(q, 3, { mmr: { lambda: 0 } })), ['a', 'b', 'a-copy']);
  // The pool is the first max(k, candidates): with k = 2, b is not among them.
  assert.deepEqual(ids(store.searchVector(q, 2, { mmr: { candidates: 1 } })), ['a', 'a-copy']);
  // Scores are the search's, not MMR values.
  const plain = new Map(store.searchVector(q, 3).map((p) => [p.id, p.score]));
  for (const p of store.searchVector(q, 3, { mmr: {} })) assert.equal(p.score, plain.get(p.id));
  // Equal relevance (a hybrid pool whose fused scores are all equal gives 1 each): ties to the earlier.
  assert.deepEqual(ids(store.searchHybrid(q, 'x', 1, 0, 0, { mmr: { lambda: 0.5 } })), ids(store.searchHybrid(q, 'x', 1, 0, 0)));
});

test('mmr on an open or empty store and with k above the store', () => {
  const empty = new VectorStore(2);
  assert.deepEqual(empty.searchVector([1, 0], 3, { mmr: {} }), []);
  const store = new VectorStore(2);
  store.upsert([doc('a', 'x', [1, 0]), doc('b', 'y', [0, 1])]);
  store.finalize();
  assert.deepEqual(
    store.searchVector([1, 0], 10, { mmr: { candidates: 50 } }).map((p) => p.id),
    ['a', 'b'],
  );
  assert.deepEqual(store.searchVector([1, 0], 3, { mmr: {}, filter: { missing: 1 } }), []);
});

test('mmr options are checked and named', () => {
  const store = new VectorStore(2);
  store.upsert([doc('a', 'x', [1, 0])]);
  store.finalize();
  const cases = [
    [{ mmr: 5 }, TypeError, /options\.mmr must be an object/],
    [{ mmr: null }, TypeError, /options\.mmr must be an object/],
    [{ mmr: { lambda: -0.1 } }, RangeError, /options\.mmr\.lambda must be between 0 and 1, got -0\.1/],
    [{ mmr: { lambda: 1.5 } }, RangeError, /options\.mmr\.lambda/],
    [{ mmr: { lambda: NaN } }, RangeError, /options\.mmr\.lambda/],
    [{ mmr: { lambda: '0.5' } }, TypeError, /options\.mmr\.lambda must be a number/],
    [{ mmr: { candidates: 0 } }, RangeError, /options\.mmr\.candidates must be a whole number of at least 1/],
    [{ mmr: { candidates: 2.5 } }, RangeError, /options\.mmr\.candidates/],
    [{ mmr: { fetchK: 20 } }, Error, /options\.mmr has no option "fetchK"/],
  ];
  for (const [options, type, message] of cases) {
    for (const call of [() => store.searchVector([1, 0], 1, options), () => store.searchHybrid([1, 0], 'x', 1, options), () => store.search([1, 0], 1, 'x', options)]) {
      assert.throws(call, (e) => e instanceof type && message.test(e.message), JSON.stringify(options));
    }
  }
  assert.throws(() => store.searchVector([1, 0], 1, { mmr: { fetchK: 20 } }), { code: 'HYBRIDSTORE_UNKNOWN_OPTION' });
  assert.throws(() => store.searchVector([1, 0], 1, { mmr: { lambda: 2 } }), { code: 'ERR_OUT_OF_RANGE' });
  // Keyword search and batches have no MMR.
  assert.throws(() => store.searchBM25('x', 1, { mmr: {} }), { code: 'HYBRIDSTORE_UNKNOWN_OPTION' });
  assert.throws(() => store.searchVectorBatch([[1, 0]], 1, { mmr: {} }), { code: 'HYBRIDSTORE_UNKNOWN_OPTION' });
});
