// loadDirAsync: a directory load on a thread of its own, its progress and its
// outcome delivered on the JavaScript thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <napi.h>

#include "ingest/loader.h"
#include "store/vector_store.h"

namespace hybridstore {

// { files, documents, errors: [{ path, message }] }; undefined if it cannot be made.
Napi::Value LoadReportObject(Napi::Env env, const LoadReport& report);

// Starts loading directory into store and returns the Promise of its report.
// on_progress is a function or undefined. settle runs on the JavaScript
// thread just before the Promise settles (never, if the environment ends
// first); keep_alive is held until then.
Napi::Value StartAsyncLoad(Napi::Env env, std::shared_ptr<VectorStore> store, std::string directory, LoadMode mode,
                           Napi::Value on_progress, Napi::Object keep_alive, std::function<void(Napi::Env)> settle);

}  // namespace hybridstore
