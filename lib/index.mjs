// The ES module entry: the CommonJS module's exports, so that `import` and
// `require` share one native module and one VectorStore class.
import hybridstore from './index.js';

export const { VectorStore } = hybridstore;
export default hybridstore;
