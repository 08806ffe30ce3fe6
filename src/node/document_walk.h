// documents(): a walk over the stored documents in slot order, one item a
// step, as get() gives each. The walk holds its filter's slots and the
// store's revision when it began: once the store changes, its next step
// throws, since its slots may no longer mean the same documents.
#pragma once

#include <cstddef>
#include <cstdint>

#include <napi.h>

#include "columns/slot_set.h"
#include "store/vector_store.h"

namespace hybridstore {

struct DocumentWalk {
  SlotSet only;           // the filter's slots, when filtered
  bool filtered = false;  // false: every stored document
  bool with_embedding = true;
  size_t next = 0;  // the first slot not walked yet
  uint64_t revision = 0;
};

// JavaScript source of the function that makes a walk's iterator from the
// step function: (step) => (store, walk) => iterator, where step(store,
// walk) gives the next item or undefined at the end.
extern const char* const DOCUMENT_WALK_SOURCE;

// { id, text, metadata_json } of one stored slot, as get() makes it;
// without the embedding member when with_embedding is false.
Napi::Value DocumentItem(Napi::Env env, const VectorStore& store, size_t slot, bool with_embedding);

}  // namespace hybridstore
