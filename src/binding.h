// The JavaScript class "VectorStore": each method reads its arguments, makes
// one call on the native store and builds its result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <napi.h>

#include "loader.h"
#include "results.h"
#include "vector_store.h"

namespace hybridstore {

class VectorStoreWrapper : public Napi::ObjectWrap<VectorStoreWrapper> {
public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports);
  explicit VectorStoreWrapper(const Napi::CallbackInfo& info);
  ~VectorStoreWrapper() override;

private:
  // A method as JavaScript sees it: behind the guard that turns C++
  // exceptions into JavaScript ones.
  template <auto METHOD>
  static PropertyDescriptor Method(const char* name);
  template <auto METHOD>
  Napi::Value Guarded(const Napi::CallbackInfo& info);

  Napi::Value LoadDir(const Napi::CallbackInfo& info);
  Napi::Value LoadDirMMap(const Napi::CallbackInfo& info);
  Napi::Value LoadDirAdaptive(const Napi::CallbackInfo& info);
  Napi::Value LoadDirAsync(const Napi::CallbackInfo& info);
  void AddDocument(const Napi::CallbackInfo& info);
  Napi::Value Search(const Napi::CallbackInfo& info);
  Napi::Value SearchVector(const Napi::CallbackInfo& info);
  Napi::Value SearchVectorBatch(const Napi::CallbackInfo& info);
  Napi::Value SearchBM25(const Napi::CallbackInfo& info);
  Napi::Value SearchHybrid(const Napi::CallbackInfo& info);
  void Normalize(const Napi::CallbackInfo& info);
  void FinalizeStore(const Napi::CallbackInfo& info);
  Napi::Value IsFinalized(const Napi::CallbackInfo& info);
  Napi::Value Size(const Napi::CallbackInfo& info);
  void SetBM25Parameters(const Napi::CallbackInfo& info);
  Napi::Value Upsert(const Napi::CallbackInfo& info);
  Napi::Value Remove(const Napi::CallbackInfo& info);
  Napi::Value Get(const Napi::CallbackInfo& info);
  Napi::Value Has(const Napi::CallbackInfo& info);
  void Save(const Napi::CallbackInfo& info);
  Napi::Value SaveAsync(const Napi::CallbackInfo& info);
  static Napi::Value Open(const Napi::CallbackInfo& info);
  static Napi::Value OpenAsync(const Napi::CallbackInfo& info);
  // A JavaScript VectorStore around a store opened from a snapshot.
  static Napi::Value Wrap(Napi::Env env, std::shared_ptr<VectorStore> store);

  Napi::Value LoadWith(const Napi::CallbackInfo& info, LoadMode mode);
  // Throws and returns true while a loadDirAsync or a saveAsync runs; prefix
  // starts the message.
  bool RefuseWhileLoading(Napi::Env env, const std::string& prefix);
  // Reads one document of upsert (index: its place in the batch, or -1) into
  // the form the store takes.
  bool PrepareDocument(Napi::Env env, Napi::Value value, long index, PreparedDocument& out);
  Napi::Value VectorResults(Napi::Env env, const std::vector<std::pair<float, size_t>>& hits);
  Napi::Value ScoredResults(Napi::Env env, const std::vector<std::pair<size_t, double>>& hits);
  // Keeps the garbage collector informed of the native memory this store
  // holds; a search may grow it (a filter's columns, keyword scratch).
  void ReportMemory(Napi::Env env);

  // Shared with a running load and with the result strings that point into it.
  std::shared_ptr<VectorStore> store_;
  size_t dimension_ = 0;
  int64_t reported_bytes_ = 0;
  bool loading_ = false;
  bool saving_ = false;
  std::unique_ptr<ResultFactory> results_;
};

}  // namespace hybridstore
