// Typings of the ES module entry; the declarations live in index.d.ts.
import * as hybridstore from './index.js';

export * from './index.js';
export default hybridstore;
