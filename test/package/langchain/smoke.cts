// Compiled by tsc --strict (module nodenext) as a CommonJS module, then run (with @langchain/core).
import { HybridStoreVectorStore } from 'hybridstore/langchain';
import { FakeEmbeddings } from '@langchain/core/utils/testing';
import { Document } from '@langchain/core/documents';

async function main(): Promise<void> {
  const store = new HybridStoreVectorStore(new FakeEmbeddings(), { dimension: 4 });
  const ids: string[] = await store.addDocuments([new Document({ pageContent: 'typed words', metadata: {} })], { ids: ['t'] });
  await store.delete({ ids });
  if ((await store.similaritySearch('typed', 1)).length !== 0) throw new Error('unexpected result');
  console.log('smoke (langchain, TypeScript, CommonJS): ok');
}
main().catch((e) => {
  console.error(e);
  process.exit(1);
});
