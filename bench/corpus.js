'use strict';
// Deterministic sample corpus: English-like texts over a Zipf vocabulary and
// embeddings clustered around topics, as JSON files of 1,000 documents.
const fs = require('fs');
const path = require('path');

const DOCS_PER_FILE = 1000;
const TOPICS = 64;
const FORMAT = 1; // bump when the output changes, so caches are rebuilt

function rng(seed) {
  // mulberry32
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function gaussian(r) {
  const u = Math.max(r(), 1e-12);
  return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * r());
}

const COMMON = ('the of and to a in is that for it as was with on be by this are at from or an have not ' +
  'which but they his all were one has their been more can there when we will would what about if so ' +
  'some into other than then its also only new time over such after most like these may many first').split(' ');
const SYLLABLES = ('ka ri to me na lo vi sa de mo ru te la po si ne ba ko fi gu ha je ly mu ny pe qu ro ' +
  'su ta ve wi xa yo za ar en il or um an es in on us al ex st tr pl gr bl').split(' ');

// The vocabulary in rank order: common words, then made-up words.
function vocabulary(size, r) {
  const words = [...COMMON];
  const seen = new Set(words);
  while (words.length < size) {
    const n = 2 + Math.floor(r() * 3);
    let w = '';
    for (let i = 0; i < n; i++) w += SYLLABLES[Math.floor(r() * SYLLABLES.length)];
    if (!seen.has(w)) {
      seen.add(w);
      words.push(w);
    }
  }
  return words;
}

// Samples ranks with probability proportional to 1 / (rank + 1)^s.
function zipf(size, s = 1.07) {
  const cdf = new Float64Array(size);
  let total = 0;
  for (let i = 0; i < size; i++) cdf[i] = total += 1 / Math.pow(i + 1, s);
  for (let i = 0; i < size; i++) cdf[i] /= total;
  return (u) => {
    let lo = 0;
    let hi = size - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (cdf[mid] < u) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
}

class Corpus {
  constructor({ dimension = 384, seed = 2026, vocabularySize = 30000 } = {}) {
    this.dimension = dimension;
    const r = rng(seed);
    this.words = vocabulary(vocabularySize, r);
    this.rank = zipf(this.words.length);
    this.centres = [];
    this.topicWords = [];
    for (let t = 0; t < TOPICS; t++) {
      const c = Array.from({ length: dimension }, () => gaussian(r));
      const n = Math.hypot(...c);
      this.centres.push(c.map((x) => x / n));
      // Each topic favours a few mid-frequency words.
      this.topicWords.push(Array.from({ length: 24 }, () => this.words[200 + Math.floor(r() * 5000)]));
    }
  }

  word(r, topic) {
    if (r() < 0.15) return this.topicWords[topic][Math.floor(r() * 24)];
    return this.words[this.rank(r())];
  }

  text(r, topic) {
    const sentences = 2 + Math.floor(r() * 4);
    const out = [];
    for (let s = 0; s < sentences; s++) {
      const n = 6 + Math.floor(r() * 14);
      const ws = [];
      for (let i = 0; i < n; i++) ws.push(this.word(r, topic) + (i < n - 1 && r() < 0.08 ? ',' : ''));
      ws[0] = ws[0][0].toUpperCase() + ws[0].slice(1);
      out.push(ws.join(' ') + '.');
    }
    return out.join(' ');
  }

  embedding(r, topic, spread = 0.35) {
    const c = this.centres[topic];
    const v = c.map((x) => x + (gaussian(r) * spread) / Math.sqrt(this.dimension));
    const n = Math.hypot(...v);
    return v.map((x) => x / n);
  }

  document(i) {
    const r = rng(i * 2654435761 + 17);
    const topic = Math.floor(r() * TOPICS);
    return { id: `doc-${i}`, text: this.text(r, topic), topic, embedding: this.embedding(r, topic) };
  }

  // Queries near topic centres, and 1- to 3-word texts from the same law.
  vectorQuery(j) {
    const r = rng(j * 97 + 5);
    return Float32Array.from(this.embedding(r, Math.floor(r() * TOPICS), 0.5));
  }

  textQuery(j) {
    const r = rng(j * 131 + 9);
    const n = 1 + Math.floor(r() * 3);
    // Skip the commonest words, as a searcher would.
    return Array.from({ length: n }, () => this.words[20 + Math.floor(this.rank(r()) % (this.words.length - 20))]).join(' ');
  }

  // Queries as people type them: two to four words from the whole law, stop
  // words included ("the data of", "river and stone").
  typedQuery(j) {
    const r = rng(j * 173 + 11);
    const n = 2 + Math.floor(r() * 3);
    return Array.from({ length: n }, () => this.words[this.rank(r())]).join(' ');
  }
}

// How embedding values are written: 'fixed6' with six decimals (compact), or
// 'full' as JSON.stringify writes a float32 widened to double, which is what
// most embedding exporters produce.
const WRITERS = {
  fixed6: (x) => x.toFixed(6),
  full: (x) => String(Math.fround(x)),
};

function fileJson(corpus, from, to, precision) {
  const write = WRITERS[precision];
  const parts = [];
  for (let i = from; i < to; i++) {
    const d = corpus.document(i);
    const emb = d.embedding.map(write).join(',');
    parts.push(`{"id":${JSON.stringify(d.id)},"text":${JSON.stringify(d.text)},"metadata":{"topic":${d.topic},"embedding":[${emb}]}}`);
  }
  return `[\n${parts.join(',\n')}\n]\n`;
}

// Writes the corpus once into dir (reused when complete); returns its file names.
function ensureCorpus(dir, { documents, dimension = 384, seed = 2026, precision = 'fixed6', log = () => {} }) {
  const marker = path.join(dir, '.complete');
  const want = JSON.stringify({ documents, dimension, seed, FORMAT, ...(precision === 'fixed6' ? {} : { precision }) });
  if (fs.existsSync(marker) && fs.readFileSync(marker, 'utf8') === want) return dir;
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const corpus = new Corpus({ dimension, seed });
  const files = Math.ceil(documents / DOCS_PER_FILE);
  for (let f = 0; f < files; f++) {
    const from = f * DOCS_PER_FILE;
    const to = Math.min(documents, from + DOCS_PER_FILE);
    fs.writeFileSync(path.join(dir, `part-${String(f).padStart(5, '0')}.json`), fileJson(corpus, from, to, precision));
    if (f % 10 === 9) log(`  ${to} / ${documents} documents written`);
  }
  fs.writeFileSync(marker, want);
  return dir;
}

function corpusBytes(dir) {
  return fs.readdirSync(dir).filter((f) => f.endsWith('.json')).reduce((s, f) => s + fs.statSync(path.join(dir, f)).size, 0);
}

module.exports = { Corpus, ensureCorpus, corpusBytes, DOCS_PER_FILE, PRECISIONS: Object.keys(WRITERS) };
