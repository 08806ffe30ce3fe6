// The JavaScript class "VectorStore": each method reads its arguments, makes
// one call on the native store and builds its result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <napi.h>

#include "ingest/loader.h"
#include "node/arguments.h"
#include "node/async_search.h"
#include "node/results.h"
#include "persist/journal.h"
#include "store/vector_store.h"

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
  Napi::Value SearchAsync(const Napi::CallbackInfo& info);
  Napi::Value SearchVectorAsync(const Napi::CallbackInfo& info);
  Napi::Value SearchVectorBatchAsync(const Napi::CallbackInfo& info);
  Napi::Value SearchBM25Async(const Napi::CallbackInfo& info);
  Napi::Value SearchHybridAsync(const Napi::CallbackInfo& info);
  Napi::Value Dimension(const Napi::CallbackInfo& info);
  Napi::Value Stats(const Napi::CallbackInfo& info);
  void Normalize(const Napi::CallbackInfo& info);
  void FinalizeStore(const Napi::CallbackInfo& info);
  Napi::Value IsFinalized(const Napi::CallbackInfo& info);
  Napi::Value Size(const Napi::CallbackInfo& info);
  Napi::Value ScanStats(const Napi::CallbackInfo& info);
  void SetBM25Parameters(const Napi::CallbackInfo& info);
  Napi::Value Upsert(const Napi::CallbackInfo& info);
  Napi::Value Remove(const Napi::CallbackInfo& info);
  Napi::Value UpsertAsync(const Napi::CallbackInfo& info);
  Napi::Value RemoveAsync(const Napi::CallbackInfo& info);
  // A change of upsertAsync or removeAsync: queued on a durable store (start
  // queues it, given the Promise's two ends), made at once on another.
  Napi::Value ChangeLater(Napi::Env env, const std::function<Napi::Value()>& now,
                          const std::function<void(DurableStore::Settle)>& start,
                          std::shared_ptr<Napi::Promise::Deferred> deferred);
  Napi::Value Get(const Napi::CallbackInfo& info);
  Napi::Value Has(const Napi::CallbackInfo& info);
  Napi::Value Count(const Napi::CallbackInfo& info);
  Napi::Value Documents(const Napi::CallbackInfo& info);
  // A documents() walk's step: (store, walk) -> the next item, or undefined at its end.
  static Napi::Value WalkStep(const Napi::CallbackInfo& info);
  Napi::Value RemoveMatching(Napi::Env env, Napi::Value options);
  void Save(const Napi::CallbackInfo& info);
  Napi::Value SaveAsync(const Napi::CallbackInfo& info);
  void Checkpoint(const Napi::CallbackInfo& info);
  Napi::Value CheckpointAsync(const Napi::CallbackInfo& info);
  void Close(const Napi::CallbackInfo& info);
  // The durable store's change refused: false with a JavaScript error thrown for it.
  bool Durable(Napi::Env env, const std::function<void()>& change);
  static Napi::Value Open(const Napi::CallbackInfo& info);
  static Napi::Value OpenAsync(const Napi::CallbackInfo& info);
  // A JavaScript VectorStore around a store opened from a snapshot.
  static Napi::Value Wrap(Napi::Env env, std::shared_ptr<VectorStore> store);
  static Napi::Value WrapDurable(Napi::Env env, std::shared_ptr<DurableStore> durable);

  // A search's plan reads its arguments and gives its native part; false with
  // an exception pending.
  using Plan = bool (VectorStoreWrapper::*)(const Napi::CallbackInfo&, SearchWork&);
  bool PlanSearch(const Napi::CallbackInfo& info, SearchWork& work);
  bool PlanVector(const Napi::CallbackInfo& info, SearchWork& work);
  bool PlanVectorBatch(const Napi::CallbackInfo& info, SearchWork& work);
  bool PlanBM25(const Napi::CallbackInfo& info, SearchWork& work);
  bool PlanHybrid(const Napi::CallbackInfo& info, SearchWork& work);
  // The result array now, or the Promise of it, which rejects where the
  // synchronous form throws.
  Napi::Value SearchNow(const Napi::CallbackInfo& info, Plan plan);
  Napi::Value SearchLater(const Napi::CallbackInfo& info, Plan plan);
  bool BuildResults(Napi::Env env, const SearchHits& hits, size_t from, size_t to, napi_value into);
  void EmptyWhileLoading(SearchHits& hits) const;
  // A store that holds documents but was never finalized has nothing
  // searchable: throws, saying so, rather than answering [] (during a load,
  // which finalizes at its end, searches still answer []).
  bool RefuseUnfinalized(Napi::Env env) const;
  // Waits for the Promise searches in flight and settles them on the store as
  // it is, so that a change made next is seen by none of them.
  void SettleSearches(Napi::Env env);

  Napi::Value LoadWith(const Napi::CallbackInfo& info, LoadMode mode);
  // Where every change to the store starts, once its arguments are read (their
  // getters and toJSON may start a save or a load): throws and returns true
  // while a loadDirAsync or a saveAsync runs (prefix starts the message);
  // otherwise settles the Promise searches in flight and returns false.
  bool RefuseWhileLoading(Napi::Env env, const std::string& prefix);
  // Turns one document of upsert, as args::ReadDocuments read it (index: its
  // place in the batch, or -1), into the form the store takes, checked.
  bool PrepareDocument(Napi::Env env, args::DocumentArgument& document, long index, PreparedDocument& out);
  // Keeps the garbage collector informed of the native memory this store
  // holds; a search may grow it (a filter's columns, keyword scratch).
  void ReportMemory(Napi::Env env);

  // Shared with a running load and with the result strings that point into it.
  std::shared_ptr<VectorStore> store_;
  // Set on a store opened with a journal: every change goes through it.
  std::shared_ptr<DurableStore> durable_;
  size_t dimension_ = 0;
  int64_t reported_bytes_ = 0;
  bool loading_ = false;
  bool saving_ = false;
  std::unique_ptr<ResultFactory> results_;
  PendingSearches searches_;
};

}  // namespace hybridstore
