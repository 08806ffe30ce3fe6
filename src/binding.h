// The JavaScript class "VectorStore": argument conversion and result objects
// over the native store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <napi.h>

#include "filter.h"
#include "loader.h"
#include "results.h"
#include "vector_store.h"

namespace hybridstore {

// What the options object of a search said.
struct SearchOptions {
  bool normalize = true;
  bool has_filter = false;
  Filter filter;
  size_t candidates = 0;  // 0: not given
};

class VectorStoreWrapper : public Napi::ObjectWrap<VectorStoreWrapper> {
public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports);
  explicit VectorStoreWrapper(const Napi::CallbackInfo& info);
  ~VectorStoreWrapper() override;

private:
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

  Napi::Value LoadWith(const Napi::CallbackInfo& info, LoadMode mode);
  // Throws and returns true while a loadDirAsync runs; prefix starts the message.
  bool RefuseWhileLoading(Napi::Env env, const std::string& prefix);
  ResultFactory& Results();
  Napi::Value VectorResults(Napi::Env env, const std::vector<std::pair<float, size_t>>& hits);
  Napi::Value ScoredResults(Napi::Env env, const std::vector<std::pair<size_t, double>>& hits);
  // The slots passing a filter, keeping the memory report up to date.
  SlotSet Matching(Napi::Env env, const Filter& filter);
  std::vector<std::pair<float, size_t>> VectorHits(Napi::Env env, std::vector<float>& query, size_t k,
                                                   const SearchOptions& options);
  std::vector<std::pair<size_t, double>> HybridHits(Napi::Env env, std::vector<float>& query,
                                                    const std::vector<std::string>& tokens, double vector_weight,
                                                    double bm25_weight, size_t k, const SearchOptions& options);
  // Keeps the garbage collector informed of the native memory this store holds.
  void ReportMemory(Napi::Env env);

  // Shared with a running load and with the result strings that point into it.
  std::shared_ptr<VectorStore> store;
  size_t dimension = 0;
  int64_t reported_bytes = 0;
  bool loading = false;
  std::unique_ptr<ResultFactory> results;
};

}  // namespace hybridstore
