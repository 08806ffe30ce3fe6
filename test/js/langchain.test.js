'use strict';
// The LangChain.js adapter against @langchain/core's own classes, with a deterministic fake
// Embeddings: ids, the add / search / add / delete / search cycle, filters, the retriever's modes,
// both module systems, and the error for an application without @langchain/core.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { Embeddings } = require('@langchain/core/embeddings');
const { Document } = require('@langchain/core/documents');
const { VectorStore: LangChainVectorStore, VectorStoreRetriever } = require('@langchain/core/vectorstores');
const { BaseRetriever } = require('@langchain/core/retrievers');
const { ROOT, VectorStore, tmpDir } = require('./helpers');
const { HybridStoreVectorStore, HybridStoreRetriever } = require('hybridstore/langchain');

const DIMENSION = 16;

// Each word adds a fixed pseudo-random vector picked by its hash: texts sharing words are near.
class WordEmbeddings extends Embeddings {
  constructor() {
    super({});
    this.calls = 0;
  }
  embed(text) {
    const v = new Array(DIMENSION).fill(0);
    for (const word of text.toLowerCase().match(/[a-z0-9]+/g) ?? []) {
      let h = 2166136261;
      for (const c of word) h = Math.imul(h ^ c.charCodeAt(0), 16777619) >>> 0;
      for (let j = 0; j < DIMENSION; j++) {
        h = Math.imul(h ^ (h >>> 15), 2246822519) >>> 0;
        v[j] += (h & 1023) / 512 - 1;
      }
    }
    return v;
  }
  async embedDocuments(texts) {
    this.calls += texts.length;
    return texts.map((t) => this.embed(t));
  }
  async embedQuery(text) {
    this.calls++;
    return this.embed(text);
  }
}

const DOCS = [
  new Document({ id: 'rivers', pageContent: 'Rivers carry water and stones down to the sea', metadata: { topic: 'nature', year: 2001 } }),
  new Document({ id: 'cats', pageContent: 'Cats sleep in the warm sun all afternoon', metadata: { topic: 'animals', year: 2010 } }),
  new Document({ id: 'dogs', pageContent: 'Dogs chase cats across the garden', metadata: { topic: 'animals', year: 2015 } }),
  new Document({ id: 'stars', pageContent: 'Stars shine above the sea at night', metadata: { topic: 'sky', year: 2020 } }),
];

const ids = (pairs) => pairs.map((p) => (Array.isArray(p) ? p[0] : p).id);

async function fromDocs(docs = DOCS, args = {}) {
  return HybridStoreVectorStore.fromDocuments(docs, new WordEmbeddings(), args);
}

test('the classes extend @langchain/core: a VectorStore, its retrievers, its Documents', async () => {
  const store = await fromDocs();
  assert.ok(store instanceof LangChainVectorStore);
  assert.equal(store._vectorstoreType(), 'hybridstore');
  assert.ok(store.store instanceof VectorStore);
  assert.equal(store.store.size(), DOCS.length);
  const [[document, score]] = await store.similaritySearchWithScore('cats in the sun', 1);
  assert.ok(document instanceof Document);
  assert.deepEqual({ id: document.id, pageContent: document.pageContent, metadata: document.metadata }, {
    id: 'cats', pageContent: DOCS[1].pageContent, metadata: { topic: 'animals', year: 2010 },
  });
  assert.ok(score > 0.5 && score <= 1.0001, `cosine similarity, got ${score}`);
  assert.ok(store.asRetriever() instanceof VectorStoreRetriever);
  assert.ok(store.asRetriever({ mode: 'keyword' }) instanceof HybridStoreRetriever);
  assert.ok(store.asRetriever({ mode: 'keyword' }) instanceof BaseRetriever);
});

test('add, search, add again, delete, search: every search sees the documents as they are', async () => {
  const embeddings = new WordEmbeddings();
  const store = new HybridStoreVectorStore(embeddings);
  assert.deepEqual(await store.similaritySearch('anything', 3), [], 'nothing added yet');

  assert.deepEqual(await store.addDocuments(DOCS.slice(0, 2)), ['rivers', 'cats']);
  assert.deepEqual(ids(await store.similaritySearch('stones in rivers', 2)), ['rivers', 'cats']);

  // Ids from the options win over the documents' own; re-adding an id replaces its document.
  const added = await store.addDocuments(
    [new Document({ pageContent: 'Stones and pebbles fill the river bed', metadata: { topic: 'nature' } }), DOCS[3]],
    { ids: ['pebbles', 'stars'] },
  );
  assert.deepEqual(added, ['pebbles', 'stars']);
  await store.addDocuments([new Document({ id: 'cats', pageContent: 'Cats hunt mice at night', metadata: { topic: 'animals' } })]);
  assert.equal(store.store.size(), 4);
  const night = await store.similaritySearch('cats hunt at night', 4);
  assert.equal(night[0].id, 'cats');
  assert.equal(night[0].pageContent, 'Cats hunt mice at night');
  assert.deepEqual(night.map((d) => d.id).sort(), ['cats', 'pebbles', 'rivers', 'stars']);

  await store.delete({ ids: ['rivers', 'cats', 'never-added'] });
  assert.equal(store.store.size(), 2);
  assert.deepEqual(ids(await store.similaritySearch('stones in rivers', 4)), ['pebbles', 'stars']);
  assert.deepEqual(ids(await store.keywordSearchWithScore('cats', 4)), []);
  assert.deepEqual(ids(await store.keywordSearchWithScore('river stones', 4)), ['pebbles']);
});

test('documents without ids get new, distinct ones, returned in order', async () => {
  const store = new HybridStoreVectorStore(new WordEmbeddings());
  const docs = [new Document({ pageContent: 'one' }), new Document({ pageContent: 'two' })];
  const got = await store.addDocuments(docs);
  assert.equal(got.length, 2);
  assert.notEqual(got[0], got[1]);
  assert.deepEqual((await store.similaritySearch('two', 1)).map((d) => d.id), [got[1]]);
});

test('LangChain-style filters become the store\'s filters; a function filter runs over the ranking', async () => {
  const store = await fromDocs();
  const cases = [
    [{ topic: 'animals' }, ['cats', 'dogs']],
    [{ year: { $gte: 2010, $lt: 2020 } }, ['cats', 'dogs']],
    [{ $or: [{ topic: 'sky' }, { year: 2001 }] }, ['rivers', 'stars']],
    [{ topic: { $nin: ['animals', 'sky'] } }, ['rivers']],
    [(d) => d.metadata.year > 2012, ['dogs', 'stars']],
  ];
  for (const [filter, expected] of cases) {
    const label = typeof filter === 'function' ? 'function' : JSON.stringify(filter);
    assert.deepEqual(ids(await store.similaritySearch('the sea', 4, filter)).sort(), expected, `vector ${label}`);
    assert.deepEqual(ids(await store.hybridSearchWithScore('the sea', 4, filter)).sort(), expected, `hybrid ${label}`);
    const keyword = ids(await store.keywordSearchWithScore('the', 4, filter)).sort();
    assert.deepEqual(keyword, expected, `keyword ${label}`);
  }
  // k applies after the filter.
  assert.equal((await store.similaritySearch('the sea', 1, (d) => d.metadata.topic === 'animals')).length, 1);
  await assert.rejects(store.similaritySearch('the sea', 2, { topic: { $near: 1 } }), /Unknown filter operator "\$near"/);
});

test('filters reach the nested members and arrays document loaders put in metadata', async () => {
  // The metadata LangChain's text splitters and loaders give: loc.lines and source, tags as arrays.
  const docs = [
    new Document({ id: 'a1', pageContent: 'Rivers carry stones to the sea', metadata: { source: 'docs/a.md', loc: { lines: { from: 1, to: 4 } }, tags: ['geo', 'water'] } }),
    new Document({ id: 'a2', pageContent: 'The sea is deep and blue', metadata: { source: 'docs/a.md', loc: { lines: { from: 5, to: 9 } }, tags: ['water'] } }),
    new Document({ id: 'b1', pageContent: 'Stars shine above the sea', metadata: { source: 'notes/b.txt', loc: { lines: { from: 1, to: 2 } }, tags: [] } }),
    new Document({ id: 'c1', pageContent: 'Cats sleep by the sea', metadata: { source: 'docs/c.md', 'loc.lines.from': 3 } }),
  ];
  const store = await fromDocs(docs);
  const cases = [
    [{ 'loc.lines.from': { $gte: 2 } }, ['a2', 'c1']],
    [{ tags: 'water' }, ['a1', 'a2']],
    [{ tags: { $all: ['geo', 'water'] } }, ['a1']],
    [{ tags: { $size: 0 } }, ['b1']],
    [{ tags: { $exists: false } }, ['c1']],
    [{ source: { $prefix: 'docs/' }, tags: { $not: { $in: ['geo'] } } }, ['a2', 'c1']],
  ];
  for (const [filter, expected] of cases) {
    const label = JSON.stringify(filter);
    assert.deepEqual(ids(await store.similaritySearch('the sea', 4, filter)).sort(), expected, `vector ${label}`);
    assert.deepEqual(ids(await store.hybridSearchWithScore('the sea', 4, filter)).sort(), expected, `hybrid ${label}`);
    assert.deepEqual(ids(await store.keywordSearchWithScore('sea', 4, filter)).sort(), expected, `keyword ${label}`);
    const retriever = new HybridStoreRetriever({ vectorStore: store, filter, k: 4 });
    assert.deepEqual(ids(await retriever.invoke('the sea')).sort(), expected, `retriever ${label}`);
  }
});

test('the retriever: hybrid takes the embedding and the text, vector and keyword one ranking each', async () => {
  const embeddings = new WordEmbeddings();
  const store = await HybridStoreVectorStore.fromTexts(
    ['Stars shine above the sea', 'The sea is deep and blue', 'Zebras graze on the plain'],
    [{ n: 1 }, { n: 2 }, { n: 3 }],
    embeddings,
    { ids: ['stars', 'sea', 'zebras'] },
  );
  const keyword = new HybridStoreRetriever({ vectorStore: store, mode: 'keyword', k: 5 });
  assert.deepEqual(ids(await keyword.invoke('zebras')), ['zebras']);
  const before = embeddings.calls;
  await keyword.invoke('zebras');
  assert.equal(embeddings.calls, before, 'a keyword search embeds nothing');

  const vector = store.asRetriever({ mode: 'vector', k: 1 });
  assert.deepEqual(ids(await vector.invoke('deep blue sea')), ['sea']);
  assert.deepEqual(ids(await vector.invoke('deep blue sea')), ids(await store.asRetriever(1).invoke('deep blue sea')));

  const hybrid = store.asRetriever({ mode: 'hybrid', k: 3, vectorWeight: 0.3, keywordWeight: 0.7 });
  const got = await hybrid.invoke('stars sea');
  const direct = await store.hybridSearchWithScore('stars sea', 3, undefined, { vectorWeight: 0.3, keywordWeight: 0.7 });
  assert.deepEqual(ids(got), ids(direct));
  const vectorQuery = Float32Array.from(await embeddings.embedQuery('stars sea'));
  assert.deepEqual(ids(got), store.store.searchHybrid(vectorQuery, 'stars sea', 3, 0.3, 0.7).map((r) => r.id));
  assert.equal(got[0].id, 'stars');
  assert.deepEqual(got[0].metadata, { n: 1 });

  const filtered = new HybridStoreRetriever({ vectorStore: store, filter: { n: { $gte: 2 } }, k: 5 });
  assert.deepEqual(ids(await filtered.invoke('sea')).sort(), ['sea', 'zebras']);
});

test('maxMarginalRelevanceSearch and asRetriever({ searchType: "mmr" }) pick through the store\'s MMR', async () => {
  // Three near copies of one text and two others: MMR trades the copies for the others.
  const docs = [
    new Document({ id: 'sea1', pageContent: 'the sea at night', metadata: { n: 1 } }),
    new Document({ id: 'sea2', pageContent: 'the sea at night again', metadata: { n: 2 } }),
    new Document({ id: 'sea3', pageContent: 'the sea at night once more', metadata: { n: 3 } }),
    new Document({ id: 'stars', pageContent: 'stars above the sea', metadata: { n: 4 } }),
    new Document({ id: 'cats', pageContent: 'cats sleep all afternoon', metadata: { n: 5 } }),
  ];
  const store = await fromDocs(docs);
  const query = 'the sea at night';
  const vector = Float32Array.from(await store.embeddings.embedQuery(query));
  const expected = (k, options) => store.store.searchVector(vector, k, options).map((r) => r.id);
  const similar = ids(await store.similaritySearch(query, 3));
  const picked = await store.maxMarginalRelevanceSearch(query, { k: 3, fetchK: 5, lambda: 0.3 });
  assert.ok(picked.every((d) => d instanceof Document));
  assert.deepEqual(ids(picked), expected(3, { mmr: { lambda: 0.3, candidates: 5 } }));
  assert.notDeepEqual(ids(picked), similar, 'diversity changes the picks here');
  assert.deepEqual(picked[0].metadata, { n: 1 }, 'metadata without the embedding');
  // LangChain's defaults (k 4, fetchK 20, lambda 0.5) and a filter object.
  assert.deepEqual(ids(await store.maxMarginalRelevanceSearch(query)), expected(4, { mmr: { lambda: 0.5, candidates: 20 } }));
  assert.deepEqual(
    ids(await store.maxMarginalRelevanceSearch(query, { k: 2, filter: { n: { $gte: 2 } } })),
    expected(2, { mmr: {}, filter: { n: { $gte: 2 } } }),
  );
  // The retriever LangChain makes for searchType 'mmr' calls it.
  const retriever = store.asRetriever({ searchType: 'mmr', k: 3, searchKwargs: { fetchK: 5, lambda: 0.3 } });
  assert.ok(retriever instanceof VectorStoreRetriever);
  assert.deepEqual(ids(await retriever.invoke(query)), ids(picked));
  // Errors name their argument.
  await assert.rejects(store.maxMarginalRelevanceSearch(query, { lambda: 2 }), /options\.mmr\.lambda must be between 0 and 1/);
  await assert.rejects(store.maxMarginalRelevanceSearch(query, { filter: () => true }), { code: 'ERR_INVALID_ARG_TYPE' });
  assert.deepEqual(await new HybridStoreVectorStore(new WordEmbeddings()).maxMarginalRelevanceSearch(query), []);
});

test('misuse is refused with an error naming what is wrong', async () => {
  const store = await fromDocs();
  await assert.rejects(store.delete({}), /delete: pass \{ ids/);
  await assert.rejects(
    store.addDocuments([new Document({ pageContent: 'x', metadata: { embedding: [1] } })]),
    /metadata has a property "embedding"/,
  );
  await assert.rejects(store.addVectors([[1, 2]], []), /one length/);
  await assert.rejects(store.addVectors([new Array(DIMENSION).fill(1)], [DOCS[0]], { ids: [] }), /options.ids/);
  assert.throws(() => store.asRetriever({ mode: 'fuzzy' }), /mode must be one of hybrid, vector, keyword, got fuzzy/);
  assert.throws(() => new HybridStoreRetriever({ vectorStore: {} }), /must be a HybridStoreVectorStore/);
  // A store passed in is the one used.
  const own = new VectorStore(DIMENSION);
  const wrapped = new HybridStoreVectorStore(new WordEmbeddings(), { store: own });
  await wrapped.addDocuments(DOCS);
  assert.equal(own.size(), DOCS.length);
  assert.ok(own.isFinalized());
});

test('import gives classes over the ES modules of @langchain/core', () => {
  const script = `
    import { HybridStoreVectorStore, HybridStoreRetriever } from 'hybridstore/langchain';
    import { VectorStore } from '@langchain/core/vectorstores';
    import { BaseRetriever } from '@langchain/core/retrievers';
    import { Document } from '@langchain/core/documents';
    import { FakeEmbeddings } from '@langchain/core/utils/testing';
    if (!(HybridStoreVectorStore.prototype instanceof VectorStore)) throw new Error('not a VectorStore');
    if (!(HybridStoreRetriever.prototype instanceof BaseRetriever)) throw new Error('not a BaseRetriever');
    const store = await HybridStoreVectorStore.fromTexts(['a b', 'c d'], {}, new FakeEmbeddings());
    const [doc] = await store.asRetriever({ mode: 'keyword', k: 1 }).invoke('d');
    if (!(doc instanceof Document) || doc.pageContent !== 'c d') throw new Error('wrong document');
    console.log('ok');`;
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', script], { cwd: ROOT, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'ok');
});

test('without @langchain/core the main entry loads and the subpath names the missing package', () => {
  // A copy of the package's lib/ where no @langchain/core can be found.
  const dir = tmpDir('hybridstore-nopeer-');
  try {
    const pkg = path.join(dir, 'node_modules', 'hybridstore');
    fs.cpSync(path.join(ROOT, 'lib'), path.join(pkg, 'lib'), { recursive: true });
    fs.copyFileSync(path.join(ROOT, 'package.json'), path.join(pkg, 'package.json'));
    const env = { ...process.env, HYBRIDSTORE_MODULE: path.join(ROOT, 'build', 'Release', 'vector_store.node'), NODE_PATH: '' };
    const scripts = {
      cjs: [['-e', "require('hybridstore'); try { require('hybridstore/langchain') } catch (e) { console.log(e.code + ' ' + e.message) }"]],
      esm: [['--input-type=module', '-e', "await import('hybridstore'); try { await import('hybridstore/langchain') } catch (e) { console.log(e.code + ' ' + e.message) }"]],
    };
    for (const [kind, [args]] of Object.entries(scripts)) {
      const r = spawnSync(process.execPath, args, { cwd: dir, env, encoding: 'utf8' });
      assert.equal(r.status, 0, `${kind}: ${r.stderr}`);
      assert.match(r.stdout, /^HYBRIDSTORE_MISSING_PEER hybridstore\/langchain needs the package @langchain\/core, which is not installed: run `npm install @langchain\/core`/, kind);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the typings for import and for require declare the same things', () => {
  // Two files, so that each resolves @langchain/core's typings as its own module system does.
  const body = (file) => fs.readFileSync(path.join(ROOT, 'lib', file), 'utf8').replace(/^(\/\/.*\n)+/, '');
  assert.equal(body('langchain.d.mts'), body('langchain.d.ts'));
});

test('hybrid search and the hybrid retriever pass the store\'s fusion and minScore through', async () => {
  const store = await fromDocs();
  const embeddings = new WordEmbeddings();
  const query = 'cats in the sun';
  const vector = Float32Array.from(await embeddings.embedQuery(query));
  const fusion = { method: 'linear', normalize: 'zscore' };
  const want = store.store.searchHybrid(vector, query, 3, 0.6, 0.4, { fusion, minScore: { fused: -0.5 } });
  const pairs = await store.hybridSearchWithScore(query, 3, undefined, { vectorWeight: 0.6, keywordWeight: 0.4, fusion, minScore: { fused: -0.5 } });
  assert.deepEqual(pairs.map(([d, score]) => [d.id, score]), want.map((r) => [r.id, r.score]));
  assert.notDeepEqual(want.map((r) => r.score), store.store.searchHybrid(vector, query, 3, 0.6, 0.4).map((r) => r.score));
  const retriever = store.asRetriever({ mode: 'hybrid', k: 3, vectorWeight: 0.6, keywordWeight: 0.4, fusion, minScore: { fused: -0.5 } });
  assert.deepEqual(ids(await retriever.invoke(query)), want.map((r) => r.id));
  await assert.rejects(store.hybridSearchWithScore(query, 3, undefined, { fusion: { method: 'borda' } }), { code: 'ERR_INVALID_ARG_VALUE' });
});

test('delete({ filter }) removes what the store filter selects; the store then answers as one built from the rest', async () => {
  const store = await fromDocs();
  const retriever = store.asRetriever(4); // LangChain's own VectorStoreRetriever
  assert.ok(retriever instanceof VectorStoreRetriever);
  assert.equal(await store.delete({ filter: { topic: 'animals', year: { $gte: 2012 } } }), undefined);
  assert.deepEqual([...store.store.documents()].map((d) => d.id), ['rivers', 'cats', 'stars']);
  const rest = await fromDocs(DOCS.filter((d) => d.id !== 'dogs'));
  for (const query of ['dogs chase cats', 'sea at night']) {
    assert.deepEqual(ids(await retriever.invoke(query)), ids(await rest.asRetriever(4).invoke(query)));
    assert.deepEqual(await store.similaritySearchWithScore(query, 3), await rest.similaritySearchWithScore(query, 3));
  }
  // Re-adding a deleted id stores it again; { ids } still works beside { filter }.
  await store.addDocuments([DOCS[2]]);
  assert.equal(store.store.count({ topic: 'animals' }), 2);
  await store.delete({ ids: ['cats'] });
  await store.delete({ filter: {} });
  assert.equal(store.store.size(), 0);
  assert.deepEqual(await retriever.invoke('cats'), []);

  const cases = [
    [{ ids: ['a'], filter: { topic: 'x' } }, /delete: pass \{ ids: \[\.\.\.\] \}, the ids to remove, or \{ filter \}/],
    [{ ids: 'a' }, /delete: pass \{ ids/],
    [{ filter: (d) => d.id === 'a' }, /a filter function cannot delete/],
    [{ filter: { topic: { $bogus: 1 } } }, { code: 'HYBRIDSTORE_INVALID_FILTER' }],
    [{ filter: 'x' }, { code: 'ERR_INVALID_ARG_TYPE' }],
  ];
  const full = await fromDocs();
  for (const [params, error] of cases) await assert.rejects(full.delete(params), error, JSON.stringify(params));
  assert.equal(full.store.size(), DOCS.length);
});
