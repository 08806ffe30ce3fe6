'use strict';
// Keyword search as the token rules make it: sentence ends, accented words and punctuation.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, doc } = require('./helpers');

// Documents d0, d1, ... with the given texts and embeddings on a circle.
function build(texts) {
  const store = new VectorStore(2);
  texts.forEach((text, i) => store.addDocument(doc(`d${i}`, text, [Math.cos(i), Math.sin(i)])));
  store.finalize();
  return store;
}

const ids = (results) => results.map((r) => r.id).sort();

const TEXTS = [
  'The cat sat on the mat. The dog ran.', // d0
  'Prices rose in the U.S. last year. Analysts agree.', // d1
  'M\u00fcller und caf\u00e9 \u6771\u4eac', // d2
  '\u00c5ngstr\u00f6m units', // d3
  'ller', // d4
  'a caf\u00e9 in Paris', // d5
  'the na\u00efve approach', // d6
  'Wow! Really?! Yes... (sure), fine & dandy - ok; "quoted" / [x] {y} <z> #1 @me', // d7
  'I met Dr. Smith.', // d8
];
const STORE = build(TEXTS);

test('keyword queries find the documents that hold their words', async (t) => {
  const cases = [
    // Words that end a sentence inside a text.
    { query: 'mat', want: ['d0'] },
    { query: 'year', want: ['d1'] },
    { query: 'ran', want: ['d0'] },
    { query: 'agree', want: ['d1'] },
    { query: 'Smith', want: ['d8'] },
    // A query typed with its own final period or question mark.
    { query: 'mat.', want: ['d0'] },
    { query: 'year?', want: ['d1'] },
    { query: 'U.S.', want: ['d1'] },
    { query: 'Dr.', want: ['d8'] },
    // Accented and non-Latin words are whole terms.
    { query: 'M\u00fcller', want: ['d2'] },
    { query: 'm\u00fcller', want: ['d2'] },
    { query: 'caf\u00e9', want: ['d2', 'd5'] },
    { query: '\u6771\u4eac', want: ['d2'] },
    { query: 'ller', want: ['d4'] },
    { query: 'na\u00efve', want: ['d6'] },
    // Lowercasing is ASCII-only, so capital accented letters stay as they are.
    { query: 'M\u00dcLLER', want: [] },
    { query: '\u00e5ngstr\u00f6m', want: [] },
    { query: '\u00c5NGSTR\u00f6M', want: ['d3'] },
  ];
  for (const c of cases) {
    await t.test(c.query, () => assert.deepEqual(ids(STORE.searchBM25(c.query)), c.want));
  }
});

test('punctuation is no search term', async (t) => {
  const queries = ['.', '!', ',', '(', '?', '...', ', ( ) . ! ?', '&', '-', '"', '/', "'", '#', ['.'], ['!', ',']];
  for (const q of queries) {
    await t.test(JSON.stringify(q), () => assert.deepEqual(STORE.searchBM25(q), []));
  }
  // The punctuation-heavy document is found by its words alone.
  assert.deepEqual(ids(STORE.searchBM25('Wow! fine, dandy? ok')), ['d7']);
});

test('hybrid search gives no keyword credit for punctuation', () => {
  const q = new Float32Array([Math.cos(3.2), Math.sin(3.2)]);
  const k = TEXTS.length;
  const vector = STORE.searchVector(q, k).map((r) => r.id);
  for (const text of ['.', '! ? , ( ) ...', 'mat. !']) {
    const hybrid = STORE.searchHybrid(q, text, k, 0.5, 0.5);
    if (text === 'mat. !') {
      // Only the document holding "mat" gains keyword credit.
      const vectorOnly = new Map(STORE.searchHybrid(q, '', k, 0.5, 0.5).map((r) => [r.id, r.score]));
      for (const r of hybrid) {
        if (r.id === 'd0') assert.ok(r.score > vectorOnly.get('d0'));
        else assert.equal(r.score, vectorOnly.get(r.id), r.id);
      }
    } else {
      assert.deepEqual(hybrid.map((r) => r.id), vector, text);
      hybrid.forEach((r, i) => assert.equal(r.score, 0.5 / (61 + i), `${text}: ${r.id}`));
    }
  }
});

test('document lengths count words only', () => {
  const store = build(['cat', 'cat ! , ... ( ) . ? -', 'cat dog', 'dog']);
  const scores = new Map(store.searchBM25('cat').map((r) => [r.id, r.score]));
  assert.deepEqual([...scores.keys()].sort(), ['d0', 'd1', 'd2']);
  assert.equal(scores.get('d1'), scores.get('d0'));
  assert.ok(scores.get('d2') < scores.get('d0'));
  // Sentence-final and inner occurrences are one term.
  const sentences = build(['A dog. A dog.', 'A dog a dog', 'the cat']);
  const [a, b] = sentences.searchBM25('dog');
  assert.equal(a.score, b.score);
});
