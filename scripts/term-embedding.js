'use strict';
// Embeddings without a model, for the main job's corpus: a random projection of a text's
// tf-idf weighted words and of their letter trigrams. Each feature (a lowercased word, or a
// trigram of "^word$") draws a fixed vector of +1/-1 values from a generator seeded by its
// FNV-1a hash; a text's embedding is the weighted sum of its features' vectors. Inner products
// then approximate the cosine of the tf-idf vectors (Johnson-Lindenstrauss), and the trigrams
// let related word forms meet ("volcano", "volcanoes", "volcanic"). Deterministic: the same
// text and document frequencies give the same floats on every machine.
const TRIGRAM_SHARE = 0.5; // the weight of a word's trigrams together, against the word's own

function words(text) {
  return text.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
}

function fnv1a(s) {
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 0x01000193) >>> 0;
  return h || 1;
}

class TermEmbedding {
  // documentFrequency: Map from word to the number of corpus documents holding it.
  constructor(dimension, documentFrequency, documents) {
    this.dimension = dimension;
    this.df = documentFrequency;
    this.documents = documents;
    this.cache = new Map();
  }

  static fromTexts(dimension, texts) {
    const df = new Map();
    for (const text of texts) for (const w of new Set(words(text))) df.set(w, (df.get(w) ?? 0) + 1);
    return new TermEmbedding(dimension, df, texts.length);
  }

  idf(word) {
    return Math.log(1 + this.documents / (this.df.get(word) ?? 0.5));
  }

  // The feature's +1/-1 vector, from a xorshift32 generator seeded by its hash.
  direction(feature) {
    let v = this.cache.get(feature);
    if (v) return v;
    v = new Int8Array(this.dimension);
    let x = fnv1a(feature);
    for (let j = 0; j < this.dimension; j++) {
      x ^= x << 13;
      x ^= x >>> 17;
      x ^= x << 5;
      v[j] = x & 1 ? 1 : -1;
    }
    this.cache.set(feature, v);
    return v;
  }

  embed(text) {
    const out = new Float64Array(this.dimension);
    const tf = new Map();
    for (const w of words(text)) tf.set(w, (tf.get(w) ?? 0) + 1);
    const add = (feature, weight) => {
      const d = this.direction(feature);
      for (let j = 0; j < this.dimension; j++) out[j] += weight * d[j];
    };
    for (const [w, count] of tf) {
      const weight = (1 + Math.log(count)) * this.idf(w);
      add(`w:${w}`, weight);
      if (w.length < 4) continue;
      const padded = `^${w}$`;
      const grams = padded.length - 2;
      for (let i = 0; i < grams; i++) add(`t:${padded.slice(i, i + 3)}`, (TRIGRAM_SHARE * weight) / Math.sqrt(grams));
    }
    let norm = 0;
    for (let j = 0; j < this.dimension; j++) norm += out[j] * out[j];
    norm = Math.sqrt(norm) || 1;
    return Array.from(out, (x) => Math.fround(x / norm));
  }
}

module.exports = { TermEmbedding, words };
