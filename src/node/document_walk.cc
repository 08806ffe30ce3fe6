#include "node/document_walk.h"

#include <string>

#include "node/arguments.h"

namespace hybridstore {

// One object is both iterators: for...of takes it as it is, for await...of
// takes the Promise form, whose steps reject where the plain ones throw. Its
// prototype is the built-in iterators', so that the iterator helpers (map,
// filter, take, toArray) work where the host has them.
const char* const DOCUMENT_WALK_SOURCE = R"((function (step) {
  'use strict';
  const ITERATOR = Object.getPrototypeOf(Object.getPrototypeOf([][Symbol.iterator]()));
  class DocumentIterator {
    #store;
    #walk;
    constructor(store, walk) {
      this.#store = store;
      this.#walk = walk;
    }
    next() {
      if (this.#walk === null) return { value: undefined, done: true };
      const value = step(this.#store, this.#walk);
      if (value !== undefined) return { value, done: false };
      this.#end();
      return { value: undefined, done: true };
    }
    return(value) {
      this.#end();
      return { value, done: true };
    }
    #end() {
      // Lets the collector take the walk's slots and the store.
      this.#store = null;
      this.#walk = null;
    }
    [Symbol.iterator]() {
      return this;
    }
    [Symbol.asyncIterator]() {
      const walk = this;
      return {
        next: async () => walk.next(),
        return: async (value) => walk.return(value),
        [Symbol.asyncIterator]() {
          return this;
        },
      };
    }
  }
  Object.setPrototypeOf(DocumentIterator.prototype, ITERATOR);
  Object.defineProperty(DocumentIterator.prototype, Symbol.toStringTag, { value: 'DocumentIterator' });
  return (store, walk) => new DocumentIterator(store, walk);
}))";

Napi::Value DocumentItem(Napi::Env env, const VectorStore& store, size_t slot, bool with_embedding) {
  const DocumentEntry e = store.get_entry(slot);
  std::string composed;
  std::string_view metadata = e.metadata_json;
  if (!with_embedding || !store.keeps_embedding_text()) {
    store.append_metadata(slot, with_embedding, composed);
    metadata = composed;
  }
  Napi::Object out = Napi::Object::New(env);
  napi_value id = nullptr;
  if (args::NewWtf8String(env, e.id, &id) != napi_ok) return env.Undefined();
  out.Set("id", Napi::Value(env, id));
  out.Set("text", Napi::String::New(env, e.text.data(), e.text.size()));
  out.Set("metadata_json", Napi::String::New(env, metadata.data(), metadata.size()));
  return out;
}

}  // namespace hybridstore
