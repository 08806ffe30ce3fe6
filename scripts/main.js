'use strict';
// The main job: a corpus a person can judge (7,000 sentences of the CIA World Factbook, public
// domain), embedded without a model (scripts/term-embedding.js), loaded from JSON files, then a
// vector, a keyword and a hybrid search for questions as a person types them, with the query
// terms each result matched.
const fs = require('fs');
const path = require('path');
const { VectorStore } = require('..');
const { factbookDocuments } = require('./factbook');
const { TermEmbedding } = require('./term-embedding');

const DIMENSION = 256;
const FILES_VERSION = 2; // bump when the documents or their embeddings change
const dir = path.join(__dirname, '..', '.cache', `factbook-${FILES_VERSION}-${DIMENSION}`);
const COLOR = process.stdout.isTTY && !process.env.NO_COLOR;

function ms(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

// The corpus as one JSON file per region, written once; `complete` marks a finished write.
function writeCorpus(docs, embedding) {
  if (fs.existsSync(path.join(dir, 'complete'))) {
    console.log(`Corpus files: ${dir} (written before)`);
    return;
  }
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const regions = [...new Set(docs.map((d) => d.region))];
  let done = 0;
  for (const region of regions) {
    const file = docs
      .filter((d) => d.region === region)
      .map(({ id, text, country, section }) => ({ id, text, metadata: { country, region, section, embedding: embedding.embed(text) } }));
    fs.writeFileSync(path.join(dir, `${region}.json`), JSON.stringify(file));
    done += file.length;
    console.log(`  embedded and wrote ${String(done).padStart(5)} / ${docs.length} documents (${region}.json)`);
  }
  fs.writeFileSync(path.join(dir, 'complete'), '');
}

// The text with the matched terms marked: bold on a terminal, [brackets] elsewhere.
function mark(text, terms) {
  if (!terms || terms.length === 0) return text;
  const escaped = terms.map((t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  const re = new RegExp(`(?<![\\p{L}\\p{N}])(${escaped.join('|')})(?![\\p{L}\\p{N}])`, 'giu');
  return text.replace(re, COLOR ? '\x1b[1m$1\x1b[0m' : '[$1]');
}

function clip(text, width) {
  return text.length > width ? `${text.slice(0, width - 3)}...` : text;
}

function show(title, results, elapsed) {
  console.log(`\n${title}  (${elapsed.toFixed(2)} ms)`);
  if (results.length === 0) console.log('  (no results)');
  for (const r of results) {
    const { country } = JSON.parse(r.metadata_json);
    const terms = r.terms ? `  terms: ${r.terms.join(', ')}` : '';
    console.log(`  ${r.score.toFixed(4).padStart(8)}  ${country}${terms}`);
    console.log(`            ${mark(clip(r.text, 150), r.terms)}`);
  }
}

async function main() {
  let t = process.hrtime.bigint();
  const docs = factbookDocuments();
  const embedding = TermEmbedding.fromTexts(DIMENSION, docs.map((d) => d.text));
  console.log(`World Factbook corpus: ${docs.length} sentences from ${new Set(docs.map((d) => d.country)).size} profiles ` +
    `(${ms(t).toFixed(0)} ms); embeddings: a ${DIMENSION}-dimension random projection of tf-idf words and trigrams`);
  t = process.hrtime.bigint();
  writeCorpus(docs, embedding);

  const store = new VectorStore(DIMENSION);
  t = process.hrtime.bigint();
  const report = await store.loadDirAsync(dir, {
    onProgress: (p) => console.log(`  loading: ${p.filesDone} / ${p.files} files, ${p.documents} documents`),
  });
  // Lines about a file are problems; the others say how the loader read.
  const problems = report.errors.filter((e) => e.path !== '');
  console.log(`Loaded ${report.documents} documents from ${report.files} files in ${ms(t).toFixed(0)} ms` +
    `${problems.length ? `, ${problems.length} problems, first: ${problems[0].message}` : ''}`);

  const k = 3;
  const searches = [
    ['Vector search', 'Which countries have active volcanoes?', (q, text) => store.searchVector(q, k)],
    ['Keyword search', 'coffee and cocoa exports', (q, text) => store.searchBM25(text, k, { terms: true })],
    ['Hybrid search', 'independence from France after the war', (q, text) => store.searchHybrid(q, text, k, { terms: true })],
    ['Hybrid search, Europe only', 'rivers polluted by industry', (q, text) =>
      store.searchHybrid(q, text, k, { terms: true, filter: { region: 'europe' } })],
  ];
  for (const [kind, question, run] of searches) {
    const query = Float32Array.from(embedding.embed(question));
    t = process.hrtime.bigint();
    const results = run(query, question);
    show(`${kind}, k = ${k}: "${question}"`, results, ms(t));
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
