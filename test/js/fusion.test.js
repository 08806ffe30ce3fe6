'use strict';
// Hybrid fusion (rrf with its rank constant, linear with each normalization), explain, minScore and offset,
// each held to a JavaScript reference of its rule on seeded random stores that change as they are searched.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, rng } = require('./helpers');

// a * b + c rounded once, as the store's fusion adds its parts: exact in BigInt, then rounded by Number().
const F64 = new Float64Array(1);
const BITS = new BigUint64Array(F64.buffer);
function parts(x) {
  F64[0] = x;
  const bits = BITS[0];
  const exponent = Number((bits >> 52n) & 0x7ffn);
  let mantissa = bits & ((1n << 52n) - 1n);
  if (exponent !== 0) mantissa |= 1n << 52n;
  return [bits >> 63n ? -mantissa : mantissa, (exponent === 0 ? 1 : exponent) - 1075];
}
function fma(a, b, c) {
  const [ma, ea] = parts(a), [mb, eb] = parts(b), [mc, ec] = parts(c);
  const ep = ea + eb;
  // A zero's exponent would only widen the sum.
  const e = mc === 0n ? ep : ma * mb === 0n ? ec : Math.min(ep, ec);
  const sum = ((ma * mb) << BigInt(ep - e)) + (mc << BigInt(ec - e));
  if (sum === 0n) return a * b + c;
  const half = Math.trunc(e / 2);
  return Number(sum) * 2 ** half * 2 ** (e - half);
}

test('the reference fma rounds once', () => {
  assert.equal(fma(0.1, 10, -1), 5.551115123125783e-17); // 0.1 * 10 - 1 is 0 in two roundings
  assert.equal(fma(0.5, 1 / 61, 0), 0.5 * (1 / 61));
  assert.equal(fma(2, 3, 4), 10);
});

const WORDS = ['cat', 'dog', 'river', 'stone', 'moon', 'red', 'blue', 'fast', 'slow', 'tree'];
const DIM = 6;

// A seeded store and the model of what it holds: ids in stored order and each one's document.
function randomStore(seed, size) {
  const random = rng(seed);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const vectors = Array.from({ length: 12 }, () => Array.from({ length: DIM }, () => random() * 2 - 1));
  const makeDoc = (id) => {
    // Few distinct vectors and short texts: equal scores on both sides, and so equal fused ones.
    const words = Array.from({ length: 1 + Math.floor(random() * 4) }, () => pick(WORDS));
    return {
      id,
      text: words.join(' '),
      metadata: { embedding: random() < 0.5 ? pick(vectors) : vectors[0].map(() => random() * 2 - 1), group: pick(['a', 'b', 'c']), n: Math.floor(random() * 10) },
    };
  };
  const store = new VectorStore(DIM, { threads: 1 + Math.floor(random() * 3) });
  const order = [];
  for (let i = 0; i < size; i++) {
    const d = makeDoc(`d${i}`);
    store.addDocument(d);
    order.push(d.id);
  }
  store.finalize();
  const model = {
    store,
    order,
    random,
    pick,
    // Upserts (new ids and replacements) and removes, as the store's model sees them.
    change() {
      for (let c = 0; c < 8; c++) {
        if (random() < 0.6) {
          const id = random() < 0.5 && order.length ? pick(order) : `n${Math.floor(random() * 1e6)}`;
          store.upsert(makeDoc(id));
          if (order.includes(id)) order.splice(order.indexOf(id), 1);
          order.push(id);
        } else if (order.length > 5) {
          const id = pick(order);
          assert.equal(store.remove(id), 1);
          order.splice(order.indexOf(id), 1);
        }
      }
    },
    position(id) {
      return order.indexOf(id);
    },
  };
  return model;
}

const FILTERS = [undefined, { group: 'a' }, { n: { $gte: 4 } }, { $or: [{ group: 'b' }, { n: 1 }] }];

// The two sides of a hybrid search as its rules say: each its best `depth`; the keyword side every document
// holding a query term by its BM25+ score in single precision, ties by stored order.
function sides(model, query, text, depth, filter, normalize = true) {
  const options = filter === undefined ? {} : { filter };
  const vector = model.store.searchVector(query, depth, { ...options, normalize }).map((r) => ({ id: r.id, score: r.score }));
  const keyword = model.store
    .searchBM25(text, options)
    .map((r) => ({ id: r.id, score: Math.fround(r.score) }))
    .sort((a, b) => b.score - a.score || model.position(a.id) - model.position(b.id))
    .slice(0, depth);
  return { vector, keyword };
}

// What one side adds before its weight.
function sideValues(side, fusion) {
  if ((fusion?.method ?? 'rrf') === 'rrf') {
    const K = fusion?.k ?? 60;
    return side.map((_, r) => 1 / (r + K + 1));
  }
  const s = side.map((h) => h.score);
  const normalize = fusion.normalize ?? 'minmax';
  if (normalize === 'none' || s.length === 0) return s;
  if (normalize === 'minmax') {
    const lo = Math.min(...s), hi = Math.max(...s);
    return s.map((x) => (hi === lo ? 1 : (x - lo) / (hi - lo)));
  }
  let sum = 0;
  for (const x of s) sum += x;
  const mean = sum / s.length;
  let squares = 0;
  for (const x of s) squares = fma(x - mean, x - mean, squares);
  const sigma = Math.sqrt(squares / s.length);
  return s.map((x) => (sigma === 0 ? 0 : (x - mean) / sigma));
}

// The fusion of two sides, best first, exact ties by stored order, every result with its places.
function fuse(model, { vector, keyword }, { vw, kw, fusion, minScore = {} }) {
  const keep = (side, min) => side.filter((h) => !(h.score < (min ?? -Infinity)));
  const v = keep(vector, minScore.vector), k = keep(keyword, minScore.keyword);
  const vv = sideValues(v, fusion), kv = sideValues(k, fusion);
  const fused = new Map();
  v.forEach((h, r) => fused.set(h.id, { id: h.id, score: fma(vw, vv[r], 0), vector: { rank: r, score: h.score }, keyword: null }));
  k.forEach((h, r) => {
    const e = fused.get(h.id);
    if (e) {
      e.score = fma(kw, kv[r], e.score);
      e.keyword = { rank: r, score: h.score };
    } else {
      fused.set(h.id, { id: h.id, score: fma(kw, kv[r], 0), vector: null, keyword: { rank: r, score: h.score } });
    }
  });
  return [...fused.values()]
    .filter((e) => !(e.score < (minScore.fused ?? -Infinity)))
    .sort((a, b) => b.score - a.score || model.position(a.id) - model.position(b.id));
}

const explained = (results) => results.map(({ id, score, vector, keyword }) => ({ id, score, vector, keyword }));

function randomQuery(model) {
  const { random, pick } = model;
  const query = Float32Array.from({ length: DIM }, () => random() * 2 - 1);
  const text = random() < 0.1 ? 'nothing matches' : Array.from({ length: 1 + Math.floor(random() * 3) }, () => pick(WORDS)).join(' ');
  return { query, text };
}

function randomFusion(model) {
  const { random, pick } = model;
  const r = random();
  if (r < 0.15) return undefined;
  if (r < 0.4) return { method: 'rrf', k: pick([0, 1, 7.5, 60, 200]) };
  return { method: 'linear', normalize: pick(['minmax', 'zscore', 'none']) };
}

test('hybrid search fuses both sides by each rule, with each side\'s rank and score, on a living store', () => {
  let checked = 0, tiedScores = 0, withMinimum = 0;
  for (let seed = 1; seed <= 6; seed++) {
    const model = randomStore(seed, 60 + seed * 25);
    for (let round = 0; round < 4; round++) {
      for (let q = 0; q < 25; q++) {
        const { random, pick, store } = model;
        const { query, text } = randomQuery(model);
        const size = store.size();
        const k = 1 + Math.floor(random() * 15);
        const offset = random() < 0.5 ? 0 : Math.floor(random() * 8);
        const candidates = random() < 0.5 ? undefined : Math.min(k, size) + Math.floor(random() * 20);
        const vw = pick([0, 0.3, 0.5, 1, 2.5]), kw = pick([0, 0.5, 0.7, 1]);
        const fusion = randomFusion(model);
        const filter = pick(FILTERS);
        const depth = Math.min(Math.max(candidates ?? 0, Math.min(k, size) + offset), size);
        const both = sides(model, query, text, depth, filter);
        // Bounds taken from the scores themselves, so that some fall on a score (kept: scores >= it).
        const minScore = {};
        if (random() < 0.3 && both.vector.length) minScore.vector = pick(both.vector).score;
        if (random() < 0.3 && both.keyword.length) minScore.keyword = pick(both.keyword).score;
        const all = fuse(model, both, { vw, kw, fusion, minScore });
        if (random() < 0.3 && all.length) minScore.fused = pick(all).score;
        const want = fuse(model, both, { vw, kw, fusion, minScore }).slice(0, Math.min(k, size) + offset).slice(offset);
        const options = { explain: true, offset, minScore };
        if (fusion !== undefined) options.fusion = fusion;
        if (filter !== undefined) options.filter = filter;
        if (candidates !== undefined) options.candidates = candidates;
        const got = store.searchHybrid(query, text, k, vw, kw, options);
        const message = JSON.stringify({ seed, round, q, k, offset, candidates, vw, kw, fusion, filter, minScore, text });
        assert.deepStrictEqual(explained(got), want, message);
        // explain adds to each result and changes nothing else.
        const { explain, ...plain } = options;
        // Results are of one class (its prototype holds metadata); their own members compared.
        assert.deepStrictEqual(store.searchHybrid(query, text, k, vw, kw, plain).map((r) => ({ ...r })), got.map(({ vector, keyword, ...rest }) => rest), message);
        if (vw === 0.5 && kw === 0.5) assert.deepStrictEqual(store.search(query, k, text, options), got, message);
        checked++;
        if (want.some((r, i) => i > 0 && r.score === want[i - 1].score)) tiedScores++;
        if (Object.keys(minScore).length) withMinimum++;
      }
      model.change();
    }
  }
  assert.ok(checked === 600 && tiedScores > 20 && withMinimum > 100, `${checked} searches, ${tiedScores} with tied scores, ${withMinimum} with minScore`);
});

test('the default fusion is today\'s reciprocal rank fusion, rank constant 60, bit for bit', () => {
  for (let seed = 11; seed <= 14; seed++) {
    const model = randomStore(seed, 150);
    for (let q = 0; q < 30; q++) {
      if (q === 15) model.change();
      const { query, text } = randomQuery(model);
      const k = 1 + Math.floor(model.random() * 12);
      const filter = model.pick(FILTERS);
      const options = filter === undefined ? {} : { filter };
      const today = model.store.searchHybrid(query, text, k, 0.7, 0.3, options);
      const want = fuse(model, sides(model, query, text, Math.min(k, model.store.size()), filter), { vw: 0.7, kw: 0.3 });
      assert.deepStrictEqual(today.map(({ id, score }) => ({ id, score })), want.slice(0, k).map(({ id, score }) => ({ id, score })));
      for (const fusion of [{}, { method: 'rrf' }, { method: 'rrf', k: 60 }, { k: 60 }])
        assert.deepStrictEqual(model.store.searchHybrid(query, text, k, 0.7, 0.3, { ...options, fusion }), today);
      assert.deepStrictEqual(model.store.search(query, k, text, options), model.store.searchHybrid(query, text, k, 0.5, 0.5, options));
    }
  }
});

test('linear fusion at its edges: a side with no candidates, a side whose scores are all equal', () => {
  const store = new VectorStore(2);
  store.addDocument({ id: 'a', text: 'cat', metadata: { embedding: [1, 0] } });
  store.addDocument({ id: 'b', text: 'cat', metadata: { embedding: [1, 0] } });
  store.addDocument({ id: 'c', text: 'dog', metadata: { embedding: [0, 1] } });
  store.finalize();
  const q = new Float32Array([1, 0]);
  const run = (text, normalize, k = 3) =>
    store.searchHybrid(q, text, k, 0.6, 0.4, { fusion: { method: 'linear', normalize }, explain: true }).map(({ id, score, keyword }) => [id, score, keyword?.rank ?? null]);
  // Min-max: vector scores 1, 1, 0 give 1, 1, 0; the keyword side's two equal scores both give 1.
  assert.deepStrictEqual(run('cat', 'minmax'), [['a', 0.6 + 0.4, 0], ['b', 0.6 + 0.4, 1], ['c', 0, null]]);
  // No keyword candidates: the vector side alone, weighted.
  assert.deepStrictEqual(run('owl', 'minmax'), [['a', 0.6, null], ['b', 0.6, null], ['c', 0, null]]);
  // z-score: equal keyword scores have sigma 0, so 0; the vector side's (1, 1, 0) are (0.7071..., 0.7071..., -1.414...).
  const z = run('cat', 'zscore');
  assert.deepStrictEqual(z.map((r) => r[0]), ['a', 'b', 'c']);
  const zv = sideValues([{ score: 1 }, { score: 1 }, { score: 0 }], { method: 'linear', normalize: 'zscore' });
  assert.ok(Math.abs(zv[0] - Math.SQRT1_2) < 1e-15 && Math.abs(zv[2] + Math.SQRT2) < 1e-15);
  assert.deepStrictEqual(z.map((r) => r[1]), [0.6 * zv[0], 0.6 * zv[1], 0.6 * zv[2]]);
  // none: the raw scores, the keyword side's BM25+ in single precision.
  const bm25 = Math.fround(store.searchBM25('cat')[0].score);
  assert.deepStrictEqual(run('cat', 'none', 1), [['a', fma(0.4, bm25, 0.6), 0]]);
  // A single candidate on a side is all its scores: min-max gives it 1.
  assert.deepStrictEqual(run('dog', 'minmax'), [['a', 0.6, null], ['b', 0.6, null], ['c', 0.4, 0]]);
});

// Every search form, sync and Promise: with offset o, the answer for k + o without its first o results.
test('offset gives the answer for k + offset without its first offset results, in every form', async () => {
  const model = randomStore(21, 140);
  const { store, random, pick } = model;
  for (let round = 0; round < 3; round++) {
    for (let q = 0; q < 12; q++) {
      const { query, text } = randomQuery(model);
      const k = 1 + Math.floor(random() * 10);
      const offset = Math.floor(random() * 30);
      const filter = pick(FILTERS);
      const base = filter === undefined ? {} : { filter };
      const bound = pick([undefined, -0.2, 0.3]);
      const vectorMin = bound === undefined ? {} : { minScore: bound };
      const hybridMin = bound === undefined ? {} : { minScore: { fused: bound / 50, vector: bound } };
      const queries = [query, randomQuery(model).query];
      const forms = [
        ['searchVector', (n, o) => [query, n, { ...base, ...vectorMin, ...o }]],
        ['searchBM25', (n, o) => [text, n, { ...base, ...o }]],
        ['searchHybrid', (n, o) => [query, text, n, 0.4, 0.6, { ...base, ...hybridMin, explain: true, terms: true, ...o }]],
        ['search', (n, o) => [query, n, text, { ...base, ...hybridMin, fusion: { method: 'linear' }, ...o }]],
        ['search', (n, o) => [query, n, { ...base, ...vectorMin, explain: true, ...o }]],
        ['searchVectorBatch', (n, o) => [queries, n, { ...base, ...vectorMin, ...o }]],
      ];
      for (const [method, args] of forms) {
        const longer = store[method](...args(k + offset, {}));
        const slice = (list) => (method === 'searchVectorBatch' ? list.map((l) => l.slice(offset)) : list.slice(offset));
        const message = `${method} k ${k} offset ${offset} ${JSON.stringify(filter)} ${bound}`;
        assert.deepStrictEqual(store[method](...args(k, { offset })), slice(longer), message);
        assert.deepStrictEqual(await store[`${method}Async`](...args(k, { offset })), slice(longer), message);
      }
      // Every keyword match after the first offset.
      assert.deepStrictEqual(store.searchBM25(text, { ...base, offset }), store.searchBM25(text, base).slice(offset));
    }
    model.change();
  }
});

test('minScore keeps the scores at or above it, before offset and k', () => {
  const model = randomStore(31, 120);
  const { store, random, pick } = model;
  for (let q = 0; q < 40; q++) {
    if (q === 20) model.change();
    const { query, text } = randomQuery(model);
    const all = store.searchVector(query, store.size());
    const bound = pick(all).score;
    const k = 1 + Math.floor(random() * 10), offset = Math.floor(random() * 5);
    const kept = all.filter((r) => r.score >= bound);
    assert.deepStrictEqual(store.searchVector(query, k, { minScore: bound, offset }), kept.slice(offset, offset + k));
    assert.deepStrictEqual(store.search(query, k, { minScore: { vector: bound }, offset }), kept.slice(offset, offset + k));
    const keyword = store.searchBM25(text);
    if (keyword.length === 0) continue;
    const b = pick(keyword).score;
    assert.deepStrictEqual(store.searchBM25(text, { minScore: b }), keyword.filter((r) => r.score >= b));
    assert.deepStrictEqual(store.searchBM25(text, k, { minScore: b, offset }), keyword.filter((r) => r.score >= b).slice(offset, offset + k));
  }
  // A bound above every score keeps nothing; -Infinity keeps everything.
  const { query, text } = randomQuery(model);
  assert.deepStrictEqual(store.searchHybrid(query, text, 5, { minScore: 1 }), []);
  assert.deepStrictEqual(store.searchHybrid(query, text, 5, { minScore: -Infinity }), store.searchHybrid(query, text, 5));
});

test('explain on a search without text: each result on the vector side alone', () => {
  const model = randomStore(41, 50);
  const { query } = randomQuery(model);
  const plain = model.store.searchVector(query, 8);
  const got = model.store.search(query, 5, { explain: true, offset: 3 });
  assert.deepStrictEqual(got.map((r) => ({ ...r })), plain.slice(3).map((r, i) => ({ ...r, vector: { rank: 3 + i, score: r.score }, keyword: null })));
});

test('malformed fusion, explain, minScore and offset options are refused, naming them', () => {
  const model = randomStore(51, 20);
  const { store } = model;
  const q = new Float32Array(DIM).fill(0.5);
  const cases = [
    [{ fusion: 'rrf' }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.fusion must be an object/],
    [{ fusion: { method: 'borda' } }, TypeError, 'ERR_INVALID_ARG_VALUE', /'rrf' or 'linear', got "borda"/],
    [{ fusion: { method: 1 } }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.fusion\.method/],
    [{ fusion: { method: 'rrf', k: -1 } }, RangeError, 'ERR_OUT_OF_RANGE', /options\.fusion\.k must be a finite number >= 0, got -1/],
    [{ fusion: { method: 'rrf', k: Infinity } }, RangeError, 'ERR_OUT_OF_RANGE', /options\.fusion\.k/],
    [{ fusion: { method: 'rrf', k: '60' } }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.fusion\.k must be a number/],
    [{ fusion: { method: 'linear', k: 60 } }, TypeError, 'ERR_INVALID_ARG_VALUE', /method 'rrf' only/],
    [{ fusion: { normalize: 'minmax' } }, TypeError, 'ERR_INVALID_ARG_VALUE', /method 'linear' only/],
    [{ fusion: { method: 'linear', normalize: 'l2' } }, TypeError, 'ERR_INVALID_ARG_VALUE', /'minmax', 'zscore' or 'none', got "l2"/],
    [{ fusion: { method: 'linear', weights: [1, 2] } }, Error, 'HYBRIDSTORE_UNKNOWN_OPTION', /options\.fusion has no member "weights"/],
    [{ explain: 1 }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.explain must be a boolean/],
    [{ minScore: '0.5' }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.minScore must be a number or an object/],
    [{ minScore: NaN }, RangeError, 'ERR_OUT_OF_RANGE', /options\.minScore must be a number, not NaN/],
    [{ minScore: { bm25: 1 } }, Error, 'HYBRIDSTORE_UNKNOWN_OPTION', /options\.minScore has no member "bm25"/],
    [{ minScore: { fused: null } }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.minScore\.fused must be a number/],
    [{ offset: -1 }, RangeError, 'ERR_OUT_OF_RANGE', /options\.offset must be a whole number >= 0, got -1/],
    [{ offset: 1.5 }, RangeError, 'ERR_OUT_OF_RANGE', /options\.offset/],
    [{ offset: '2' }, TypeError, 'ERR_INVALID_ARG_TYPE', /options\.offset must be a number/],
  ];
  for (const [options, type, code, message] of cases) {
    for (const call of [() => store.searchHybrid(q, 'cat', 3, options), () => store.search(q, 3, 'cat', options)]) {
      assert.throws(call, (e) => e instanceof type && e.code === code && message.test(e.message), JSON.stringify(options));
    }
  }
  // Options of hybrid searches only, and minScore's sides, elsewhere.
  assert.throws(() => store.searchVector(q, 3, { fusion: { method: 'rrf' } }), { code: 'HYBRIDSTORE_UNKNOWN_OPTION', message: /searchVector has no option "fusion"/ });
  assert.throws(() => store.searchBM25('cat', 3, { explain: true }), { code: 'HYBRIDSTORE_UNKNOWN_OPTION' });
  assert.throws(() => store.searchVector(q, 3, { minScore: { vector: 0 } }), { code: 'ERR_INVALID_ARG_TYPE', message: /options\.minScore must be a number, got/ });
  assert.throws(() => store.searchVectorBatch([q], 3, { offset: -2 }), { code: 'ERR_OUT_OF_RANGE' });
  return assert.rejects(store.searchHybridAsync(q, 'cat', 3, { fusion: { method: 'x' } }), { code: 'ERR_INVALID_ARG_VALUE' });
});
