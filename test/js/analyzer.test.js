'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { VectorStore, doc, fixtureDir } = require('./helpers');
const { loadCranfield, evaluate, buildStore, rank } = require('../../bench/relevance/evaluate');

const ROOT = path.resolve(__dirname, '..', '..');

function storeOf(texts, options) {
  const store = new VectorStore(2, options);
  texts.forEach((text, i) => store.addDocument(doc(`d${i}`, text, [1, i])));
  store.finalize();
  return store;
}
const ids = (results) => results.map((r) => r.id);

test('relevance on Cranfield stays above its floor', () => {
  // Measured: nDCG@10 0.379, MAP@100 0.312, Recall@100 0.753 with the English analyzer at its
  // parameters; the default rules 0.309, 0.240, 0.660.
  const collection = loadCranfield();
  const english = evaluate(collection.judgments, rank(buildStore(VectorStore, collection, { analyzer: 'english' }), collection));
  assert.equal(english.queries, 225);
  assert.ok(english.ndcg10 >= 0.37, `nDCG@10 ${english.ndcg10}`);
  assert.ok(english.map100 >= 0.30, `MAP@100 ${english.map100}`);
  assert.ok(english.recall100 >= 0.74, `Recall@100 ${english.recall100}`);
  const plain = evaluate(collection.judgments, rank(buildStore(VectorStore, collection), collection));
  assert.ok(english.ndcg10 > plain.ndcg10 + 0.05, `analyzer ${english.ndcg10}, default rules ${plain.ndcg10}`);
});

test('the evaluator scores rankings as nDCG@10, MAP@100 and Recall@100 with gains 5 - grade', () => {
  // Query 1: a (grade 1, gain 4), b (grade 3, gain 2), c judged not relevant; query 2 has nothing relevant.
  const judgments = new Map([
    ['1', new Map([['a', 4], ['b', 2], ['c', 0]])],
    ['2', new Map([['x', 0]])],
  ]);
  const perfect = evaluate(judgments, new Map([['1', ['a', 'b']]]));
  assert.deepEqual(perfect, { ndcg10: 1, map100: 1, recall100: 1, queries: 1 });
  const m = evaluate(judgments, new Map([['1', ['c', 'b', 'z', 'a']]]));
  const idcg = 4 + 2 / Math.log2(3);
  assert.ok(Math.abs(m.ndcg10 - (2 / Math.log2(3) + 4 / Math.log2(5)) / idcg) < 1e-12);
  assert.ok(Math.abs(m.map100 - (1 / 2 + 2 / 4) / 2) < 1e-12);
  assert.equal(m.recall100, 1);
  assert.deepEqual(evaluate(judgments, new Map()), { ndcg10: 0, map100: 0, recall100: 0, queries: 1 });
});

test('documents and queries are analysed alike, for every search kind', async (t) => {
  const texts = [
    'The sonic-boom of supersonic networks.. was measured',
    "The map's legend: café MÜLLER, /slip flow/ and resource- limits",
    'Boundary-layer control of a flat plate',
    'Nothing to see here',
  ];
  const store = storeOf(texts, { analyzer: 'english' });
  const cases = [
    { query: 'sonic boom', want: ['d0'] },
    { query: 'Network', want: ['d0'] },
    { query: 'maps', want: ['d1'] },
    { query: 'Cafe Müller', want: ['d1'] },
    { query: 'slip', want: ['d1'] },
    { query: 'flows', want: ['d1'] },
    { query: 'resources', want: ['d1'] },
    { query: 'boundary layers controlled', want: ['d2'] },
    { query: 'the of and was', want: [] },
  ];
  for (const c of cases) {
    await t.test(c.query, () => {
      assert.deepEqual(ids(store.searchBM25(c.query)), c.want);
      const q = new Float32Array([1, 0]);
      const hybrid = ids(store.searchHybrid(q, c.query, 4, 0, 1));
      if (c.want.length) assert.equal(hybrid[0], c.want[0]);
      if (c.want.length) assert.equal(ids(store.search(q, 4, c.query))[0] !== undefined, true);
    });
  }
  await t.test('asynchronous searches analyse as the synchronous ones do', async () => {
    assert.deepEqual(await store.searchBM25Async('Sonic booms'), store.searchBM25('Sonic booms'));
    assert.deepEqual(ids(await store.searchBM25Async(['Networks', 'the'])), ['d0']);
    const q = new Float32Array([1, 0]);
    assert.deepEqual(await store.searchHybridAsync(q, 'café muller', 2), store.searchHybrid(q, 'café muller', 2));
    assert.deepEqual(await store.searchAsync(q, 2, 'boundary layers'), store.search(q, 2, 'boundary layers'));
  });
  await t.test('a list of terms is analysed term by term', () => {
    assert.deepEqual(ids(store.searchBM25(['Networks', 'the'])), ['d0']);
    assert.deepEqual(ids(store.searchBM25(['sonic-boom'])), ['d0']);
    assert.deepEqual(ids(store.searchBM25(['the'])), []);
  });
  await t.test('filters and batches are unaffected', () => {
    const filtered = new VectorStore(2, { analyzer: 'english' });
    filtered.addDocument(doc('a', 'Supersonic flows', [1, 0], { year: 2020 }));
    filtered.addDocument(doc('b', 'supersonic flow', [0, 1], { year: 2021 }));
    filtered.finalize();
    assert.deepEqual(ids(filtered.searchBM25('flow', { filter: { year: 2021 } })), ['b']);
    assert.deepEqual(ids(filtered.searchHybrid(new Float32Array([1, 0]), 'flowing', 2, { filter: { year: 2020 } })), ['a']);
  });
});

test('a word longer than 255 characters is kept as it is folded, without stemming, in documents and queries', async () => {
  // 255 characters: stemmed ("...ings" and "...ed" meet at the stem); 256: the word itself.
  const atLimit = 'A'.repeat(251) + 'INGS';
  const over = 'é'.repeat(252) + 'ings';
  const store = storeOf([`short ${atLimit} words`, `other ${over} words`], { analyzer: { language: 'english', removeDiacritics: false } });
  const q = new Float32Array([1, 0]);
  for (const [query, want, terms] of [
    ['a'.repeat(251) + 'ed', ['d0'], ['a'.repeat(251)]],
    [over.toUpperCase(), ['d1'], [over]],
    [over, ['d1'], [over]],
    // Its stem is another word, found nowhere.
    ['é'.repeat(252) + 'ed', [], []],
  ]) {
    const sync = store.searchBM25(query, { terms: true });
    assert.deepEqual(ids(sync), want, query.slice(-8));
    assert.deepEqual(sync.flatMap((r) => r.terms), terms);
    assert.deepEqual(await store.searchBM25Async(query, { terms: true }), sync);
    assert.deepEqual(await store.searchHybridAsync(q, query, 2, 0, 1, { terms: true }), store.searchHybrid(q, query, 2, 0, 1, { terms: true }));
    assert.deepEqual(await store.searchAsync(q, 2, query), store.search(q, 2, query));
  }
});

test('the default rules stay: tokens, lengths and scores', () => {
  const texts = ['The sonic-boom networks.. map\'s', 'sonic boom', 'A map'];
  const plain = storeOf(texts);
  const same = storeOf(texts, {});
  for (const q of ['sonic-boom', 'sonic boom', "map's", 'networks..', 'the']) {
    assert.deepEqual(plain.searchBM25(q), same.searchBM25(q));
  }
  assert.deepEqual(ids(plain.searchBM25('sonic-boom')), ['d0']);
  assert.deepEqual(ids(plain.searchBM25("map's")), ['d0']);
  assert.deepEqual(ids(plain.searchBM25('map')), ['d2']);
  // BM25+ with delta 1 by default: a lone match scores at least its idf.
  const [hit] = plain.searchBM25('map');
  assert.ok(hit.score > Math.log((3 - 1 + 0.5) / (1 + 0.5) + 1));
});

test('the analyzer option: presets, object form, and errors that name the problem', async (t) => {
  await t.test('German with its own stop words', () => {
    const store = storeOf(['Die Häuser und die Gärten', 'Der MÜLLER', 'Straße'], {
      analyzer: { language: 'german', stopWords: ['der', 'die', 'und'] },
    });
    assert.deepEqual(ids(store.searchBM25('Haus')), ['d0']);
    assert.deepEqual(ids(store.searchBM25('Garten')), ['d0']);
    assert.deepEqual(ids(store.searchBM25('müller')), ['d1']);
    assert.deepEqual(ids(store.searchBM25('STRASSE')), ['d2']);
    assert.deepEqual(ids(store.searchBM25('die der und')), []);
  });
  await t.test('diacritics: removed by the English preset, kept by the object form unless asked', () => {
    const texts = ['un café crème'];
    assert.deepEqual(ids(storeOf(texts, { analyzer: 'english' }).searchBM25('cafe')), ['d0']);
    assert.deepEqual(ids(storeOf(texts, { analyzer: { language: 'none' } }).searchBM25('cafe')), []);
    assert.deepEqual(ids(storeOf(texts, { analyzer: { language: 'none' } }).searchBM25('CAFÉ')), ['d0']);
    assert.deepEqual(ids(storeOf(texts, { analyzer: { language: 'none', removeDiacritics: true } }).searchBM25('cafe')), ['d0']);
  });
  await t.test('English without stop words, and no stemming', () => {
    assert.deepEqual(ids(storeOf(['the river'], { analyzer: { language: 'english', stopWords: [] } }).searchBM25('the')), ['d0']);
    const none = storeOf(['running rivers'], { analyzer: { language: 'none' } });
    assert.deepEqual(ids(none.searchBM25('RUNNING')), ['d0']);
    assert.deepEqual(ids(none.searchBM25('run')), []);
  });
  await t.test('every Snowball language of the library', () => {
    for (const language of ['arabic', 'danish', 'dutch', 'finnish', 'french', 'greek', 'hungarian', 'italian',
      'norwegian', 'portuguese', 'romanian', 'russian', 'spanish', 'swedish', 'turkish', 'porter']) {
      assert.doesNotThrow(() => new VectorStore(1, { analyzer: language }), language);
    }
    const russian = storeOf(['Красивые кошки'], { analyzer: 'russian' });
    assert.deepEqual(ids(russian.searchBM25('КОШКА')), ['d0']);
  });
  await t.test('errors', () => {
    const cases = [
      [{ analyzer: 'klingon' }, RangeError, /^analyzer: unknown language 'klingon' \(one of arabic, .*english, .*, or none\)$/],
      [{ analyzer: 'English' }, RangeError, /unknown language 'English'/],
      // libstemmer's aliases and codes, and names cut at a NUL, are not README's names.
      [{ analyzer: 'en' }, RangeError, /^analyzer: unknown language 'en' \(one of arabic, .*english, .*, or none\)$/],
      [{ analyzer: 'de' }, RangeError, /unknown language 'de'/],
      [{ analyzer: 'eng' }, RangeError, /unknown language 'eng'/],
      [{ analyzer: 'english\0x' }, RangeError, /unknown language 'english\\u0000x'/],
      [{ analyzer: 'none\0' }, RangeError, /unknown language 'none\\u0000'/],
      [{ analyzer: { language: 'dutch_porter' } }, RangeError, /unknown language 'dutch_porter'/],
      [{ analyzer: { language: 'ger' } }, RangeError, /unknown language 'ger'/],
      [{ analyzer: 42 }, TypeError, /^analyzer must be a language name such as 'english' or an object/],
      [{ analyzer: null }, TypeError, /^analyzer must be/],
      [{ analyzer: ['english'] }, TypeError, /^analyzer must be/],
      [{ analyzer: {} }, TypeError, /^analyzer.language must be a string, got undefined$/],
      [{ analyzer: { language: 'english', stopwords: [] } }, TypeError, /^analyzer has no option 'stopwords'/],
      [{ analyzer: { language: 'english', stopWords: 'the' } }, TypeError, /^analyzer.stopWords must be an array of strings/],
      [{ analyzer: { language: 'english', stopWords: ['a', 1] } }, TypeError, /^analyzer.stopWords\[1\] must be a string, got the number 1$/],
      [{ analyzer: { language: 'english', removeDiacritics: 1 } }, TypeError, /^analyzer.removeDiacritics must be a boolean/],
    ];
    for (const [options, type, message] of cases) {
      assert.throws(() => new VectorStore(1, options), (e) => e instanceof type && message.test(e.message), JSON.stringify(options));
    }
  });
  await t.test("the names taken are exactly README's, and the error names them all", () => {
    const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
    const row = readme.split('\n').find((line) => line.startsWith("| another language's name |"));
    const names = ['english', ...[...row.matchAll(/`([a-z]+)`/g)].map((m) => m[1])].sort();
    assert.ok(names.length >= 30 && names.includes('none') && names.includes('porter'), names.join(' '));
    for (const name of names) {
      assert.doesNotThrow(() => new VectorStore(1, { analyzer: name }), name);
      assert.doesNotThrow(() => new VectorStore(1, { analyzer: { language: name } }), name);
    }
    assert.throws(() => new VectorStore(1, { analyzer: 'en' }), (e) => {
      const listed = e.message.match(/\(one of (.*), or none\)$/)[1].split(', ');
      assert.deepEqual([...listed, 'none'].sort(), names);
      return e instanceof RangeError;
    });
  });
  await t.test('parameters: the analyzer starts with k1 1.5, b 0.75, delta 0, and setBM25Parameters still rules', () => {
    const texts = ['river stone', 'river river river stone stone water', 'sand'];
    const analysed = storeOf(texts, { analyzer: { language: 'none', stopWords: [] } });
    const plain = storeOf(texts);
    plain.setBM25Parameters(1.5, 0.75, 0);
    assert.deepEqual(analysed.searchBM25('river'), plain.searchBM25('river'));
    analysed.setBM25Parameters(1.2, 0.75, 1);
    plain.setBM25Parameters(1.2, 0.75, 1);
    assert.deepEqual(analysed.searchBM25('river stone'), plain.searchBM25('river stone'));
  });
  await t.test('directory loads analyse as addDocument does', () => {
    const dir = fixtureDir({ 'a.json': [doc('x', 'Sonic-booms, measured', [1, 0]), doc('y', 'the data', [0, 1])] });
    try {
      const store = new VectorStore(2, { analyzer: 'english', threads: 2 });
      store.loadDir(dir);
      assert.deepEqual(ids(store.searchBM25('sonic boom')), ['x']);
      assert.deepEqual(ids(store.searchBM25('the')), []);
    } finally {
      fs.rmSync(dir, { recursive: true });
    }
  });
});

test('the module needs no shared library of the analyzer', { skip: !fs.existsSync(path.join(ROOT, 'build', 'Release', 'vector_store.node')) }, () => {
  const r = spawnSync('readelf', ['-d', path.join(ROOT, 'build', 'Release', 'vector_store.node')], { encoding: 'utf8' });
  if (r.error) return; // no binutils here
  const needed = [...r.stdout.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.ok(needed.length > 0, r.stdout);
  assert.deepEqual(needed.filter((lib) => /stemmer|utf8proc/.test(lib)), []);
});
