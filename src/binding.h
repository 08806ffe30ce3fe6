// The JavaScript class "VectorStore": argument conversion and result objects
// over the native store.
#pragma once

#include <cstdint>
#include <memory>

#include <napi.h>

#include "filter.h"
#include "vector_store.h"

// What the options object of a search said.
struct SearchOptions {
  bool normalize = true;
  bool has_filter = false;
  hybridstore::Filter filter;
  size_t candidates = 0;  // 0: not given
};

class VectorStoreWrapper : public Napi::ObjectWrap<VectorStoreWrapper> {
public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports);
  explicit VectorStoreWrapper(const Napi::CallbackInfo& info);
  ~VectorStoreWrapper() override;

private:
  void LoadDir(const Napi::CallbackInfo& info);
  void LoadDirMMap(const Napi::CallbackInfo& info);
  void LoadDirAdaptive(const Napi::CallbackInfo& info);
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

  void LoadWith(const Napi::CallbackInfo& info,
                bool (*loader)(VectorStore*, const std::string&, std::string*));
  // The slots passing a filter, keeping the memory report up to date.
  hybridstore::SlotSet Matching(Napi::Env env, const hybridstore::Filter& filter);
  std::vector<std::pair<float, size_t>> VectorHits(Napi::Env env, std::vector<float>& query, size_t k,
                                                   const SearchOptions& options);
  std::vector<std::pair<size_t, double>> HybridHits(Napi::Env env, std::vector<float>& query,
                                                    const std::vector<std::string>& tokens, double vector_weight,
                                                    double bm25_weight, size_t k, const SearchOptions& options);
  // Keeps the garbage collector informed of the native memory this store holds.
  void ReportMemory(Napi::Env env);

  std::unique_ptr<VectorStore> store;
  size_t dimension = 0;
  int64_t reported_bytes = 0;
};
