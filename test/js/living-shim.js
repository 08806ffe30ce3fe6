'use strict';
// Until the native store has upsert and remove of its own: the same calls over a store that is
// rebuilt from the surviving documents, in their stored order, at the first search after a change.
// Installed only where the native class lacks upsert; `node -r` loads it into child processes,
// for the package named by HYBRIDSTORE_SHIM_TARGET (resolved from the working directory) if set.
const path = require('path');

const target = process.env.HYBRIDSTORE_SHIM_TARGET;
const hybridstore = require(target ? require.resolve(target, { paths: [process.cwd()] }) : path.resolve(__dirname, '..', '..'));
const Native = hybridstore.VectorStore;

if (typeof Native.prototype.upsert !== 'function') {
  class LivingStore {
    #dimension;
    #options;
    #docs = new Map();
    #finalized = false;
    #built = null;

    constructor(dimension, options) {
      new Native(dimension, options); // the same argument checks
      this.#dimension = dimension;
      this.#options = options;
    }
    get dimension() {
      return this.#dimension;
    }
    upsert(documents) {
      const list = Array.isArray(documents) ? documents : [documents];
      let added = 0;
      let replaced = 0;
      for (const d of list) {
        if (this.#docs.delete(d.id)) replaced++;
        else added++;
        this.#docs.set(d.id, d);
      }
      this.#built = null;
      return { added, replaced };
    }
    remove(ids) {
      let removed = 0;
      for (const id of Array.isArray(ids) ? ids : [ids]) if (this.#docs.delete(id)) removed++;
      if (removed) this.#built = null;
      return removed;
    }
    has(id) {
      return this.#docs.has(id);
    }
    size() {
      return this.#docs.size;
    }
    isFinalized() {
      return this.#finalized;
    }
    finalize() {
      this.#finalized = true;
    }
    #store() {
      if (this.#built === null) {
        this.#built = new Native(this.#dimension, this.#options);
        for (const d of this.#docs.values()) this.#built.addDocument(d);
        this.#built.finalize();
      }
      return this.#built;
    }
    static {
      for (const name of ['search', 'searchVector', 'searchBM25', 'searchHybrid', 'searchVectorBatch']) {
        LivingStore.prototype[name] = function (...args) {
          return this.isFinalized() ? this.#store()[name](...args) : [];
        };
        LivingStore.prototype[`${name}Async`] = function (...args) {
          return this.isFinalized() ? this.#store()[`${name}Async`](...args) : Promise.resolve([]);
        };
      }
    }
  }
  hybridstore.VectorStore = LivingStore;
  module.exports = { installed: true };
} else {
  module.exports = { installed: false };
}
