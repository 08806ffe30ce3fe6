'use strict';
// The main job's corpus and its model-free embedding: sentences cut where a person would cut
// them, stable documents, and embeddings that are deterministic and near for shared words.
const test = require('node:test');
const assert = require('node:assert/strict');
const { factbookDocuments, sentences } = require('../../scripts/factbook');
const { TermEmbedding } = require('../../scripts/term-embedding');
const { VectorStore } = require('./helpers');

test('sentences end at a stop before a capital, not after an abbreviation or an initial', () => {
  const cases = [
    ['The U.S. took control in 1898. Spain left the islands soon after that year.', ['The U.S. took control in 1898.', 'Spain left the islands soon after that year.']],
    ['Trade with St. Lucia grew quickly. Exports doubled in the next ten years.', ['Trade with St. Lucia grew quickly.', 'Exports doubled in the next ten years.']],
    ['It was led by Gen. J. SMITH until 1960. Elections followed within the next year.', ['It was led by Gen. J. SMITH until 1960.', 'Elections followed within the next year.']],
    ['Short. This sentence is long enough to keep.', ['This sentence is long enough to keep.']],
  ];
  for (const [text, expected] of cases) assert.deepEqual(sentences(text), expected, text);
});

test('the corpus: a few thousand documents with unique ids, the same on every run', () => {
  const docs = factbookDocuments();
  assert.ok(docs.length > 5000 && docs.length < 10000, `${docs.length} documents`);
  assert.equal(new Set(docs.map((d) => d.id)).size, docs.length);
  assert.deepEqual(factbookDocuments().slice(0, 50), docs.slice(0, 50));
  for (const d of docs) {
    assert.ok(d.text.length >= 12 && d.country && d.region && d.section, JSON.stringify(d));
    assert.doesNotMatch(d.country, /\(/);
  }
  assert.ok(docs.some((d) => d.country === 'France' && d.section === 'history'));
});

test('term embeddings: deterministic, unit length, and nearer for texts that share words', () => {
  const texts = ['active volcanoes and earthquakes', 'frequent volcanic eruptions', 'coffee and cocoa exports', 'the economy grew'];
  const e = TermEmbedding.fromTexts(64, texts);
  const v = texts.map((t) => e.embed(t));
  assert.deepEqual(TermEmbedding.fromTexts(64, texts).embed(texts[0]), v[0]);
  for (const x of v) assert.ok(Math.abs(Math.hypot(...x) - 1) < 1e-5);
  assert.ok(v.every((x) => x.every((y) => y === Math.fround(y))), 'float32 values');
  const store = new VectorStore(64);
  texts.forEach((text, i) => store.addDocument({ id: `t${i}`, text, metadata: { embedding: v[i] } }));
  store.finalize();
  // Trigrams bring "volcanoes" near "volcanic".
  assert.equal(store.searchVector(Float32Array.from(e.embed('volcanic activity')), 1)[0].id, 't1');
  assert.equal(store.searchVector(Float32Array.from(e.embed('cocoa')), 1)[0].id, 't2');
  assert.deepEqual(e.embed(''), new Array(64).fill(0));
});
