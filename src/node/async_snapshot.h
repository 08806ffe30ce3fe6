// saveAsync, checkpointAsync and openAsync: a snapshot written or read on a thread of the
// host's pool, the outcome a Promise settled on the JavaScript thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <napi.h>

#include "persist/journal.h"
#include "store/vector_store.h"

namespace hybridstore {

// Saves store to path and returns the Promise of undefined. settle runs on the
// JavaScript thread just before the Promise settles; keep_alive is held until then.
Napi::Value StartAsyncSave(Napi::Env env, std::shared_ptr<const VectorStore> store, std::string path,
                           Napi::Object keep_alive, std::function<void(Napi::Env)> settle);

// Checkpoints durable as the automatic checkpoint does, after the one running,
// changes and searches going on meanwhile, and returns the Promise of
// undefined, settled once the new snapshot and journal are in place; keep_alive
// is held until then.
Napi::Value StartAsyncCheckpoint(Napi::Env env, std::shared_ptr<DurableStore> durable, Napi::Object keep_alive);

// Flushes the changes of durable that wait for a flush, on a thread of the
// pool, and makes them on the JavaScript thread; again while more wait.
void StartJournalFlush(Napi::Env env, std::shared_ptr<DurableStore> durable);
// The same once the callers of this turn of the event loop have written
// their records (setImmediate), so that one flush takes them all.
void ScheduleJournalFlush(Napi::Env env, std::shared_ptr<DurableStore> durable);

// Runs open on a thread of the pool and returns the Promise of wrap(the store).
Napi::Value StartAsyncOpen(Napi::Env env, std::function<std::shared_ptr<VectorStore>()> open,
                           std::function<Napi::Value(Napi::Env, std::shared_ptr<VectorStore>)> wrap);

}  // namespace hybridstore
