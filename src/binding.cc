#include "binding.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "arguments.h"
#include "async_load.h"
#include "document_json.h"
#include "search_options.h"
#include "thread_pool.h"
#include "tokenizer.h"

namespace hybridstore {

namespace {

const char* const LOAD_IN_PROGRESS = "A load is in progress on this store";

Napi::Function AppendResult(Napi::Env env) { return env.GetInstanceData<args::ModuleData>()->append_result.Value(); }

// loadDirAsync refuses by a rejected Promise, as any async function does.
Napi::Value Rejected(Napi::Env env) {
  if (!env.IsExceptionPending()) return env.Undefined();
  Napi::Value error = env.GetAndClearPendingException().Value();
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(error);
  return deferred.Promise();
}

}  // namespace

template <auto METHOD>
Napi::ObjectWrap<VectorStoreWrapper>::PropertyDescriptor VectorStoreWrapper::Method(const char* name) {
  return InstanceMethod(name, &VectorStoreWrapper::Guarded<METHOD>, napi_default);
}

template <auto METHOD>
Napi::Value VectorStoreWrapper::Guarded(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return args::Guard(env, [&]() -> Napi::Value {
    if constexpr (std::is_void_v<decltype((this->*METHOD)(info))>) {
      (this->*METHOD)(info);
      return env.Undefined();
    } else {
      return (this->*METHOD)(info);
    }
  });
}

Napi::Object VectorStoreWrapper::Init(Napi::Env env, Napi::Object exports) {
  auto* data = new args::ModuleData;
  env.SetInstanceData(data);
  Napi::Value compiled = env.RunScript(args::OTHER_MEMBERS_SOURCE);
  if (env.IsExceptionPending() || !compiled.IsFunction()) return exports;
  data->other_members = Napi::Persistent(compiled.As<Napi::Function>());
  compiled = ResultFactory::compile_builder(env);
  if (env.IsExceptionPending() || !compiled.IsFunction()) return exports;
  data->append_result = Napi::Persistent(compiled.As<Napi::Function>());

  Napi::Function constructor = DefineClass(env, "VectorStore",
                                           {
                                               Method<&VectorStoreWrapper::LoadDir>("loadDir"),
                                               Method<&VectorStoreWrapper::LoadDirMMap>("loadDirMMap"),
                                               Method<&VectorStoreWrapper::LoadDirAdaptive>("loadDirAdaptive"),
                                               Method<&VectorStoreWrapper::AddDocument>("addDocument"),
                                               Method<&VectorStoreWrapper::Search>("search"),
                                               Method<&VectorStoreWrapper::SearchVector>("searchVector"),
                                               Method<&VectorStoreWrapper::SearchVectorBatch>("searchVectorBatch"),
                                               Method<&VectorStoreWrapper::SearchBM25>("searchBM25"),
                                               Method<&VectorStoreWrapper::SearchHybrid>("searchHybrid"),
                                               Method<&VectorStoreWrapper::Normalize>("normalize"),
                                               Method<&VectorStoreWrapper::FinalizeStore>("finalize"),
                                               Method<&VectorStoreWrapper::IsFinalized>("isFinalized"),
                                               Method<&VectorStoreWrapper::Size>("size"),
                                               Method<&VectorStoreWrapper::SetBM25Parameters>("setBM25Parameters"),
                                               Method<&VectorStoreWrapper::LoadDirAsync>("loadDirAsync"),
                                               Method<&VectorStoreWrapper::ScanStats>("scanStats"),
                                           });
  if (env.IsExceptionPending()) return exports;
  exports.Set("VectorStore", constructor);
  return exports;
}

VectorStoreWrapper::VectorStoreWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<VectorStoreWrapper>(info) {
  Napi::Env env = info.Env();
  args::Guard(env, [&] {
    const uint32_t dimension = info[0].As<Napi::Number>().Uint32Value();
    if (env.IsExceptionPending()) return;
    dimension_ = dimension;
    size_t capacity = VectorStore::MAX_DOCUMENTS;
    size_t threads = hardware_threads();
    VectorScan scan = VectorScan::FLOAT32;
    bool log = true;
    std::shared_ptr<const Analyzer> analyzer;
    if (!args::ReadStoreOptions(env, info[1], capacity, threads, log, analyzer) ||
        !args::ReadScanOption(env, info[1], scan))
      return;
    store_ =
        std::make_shared<VectorStore>(dimension_, capacity, static_cast<unsigned>(threads), scan, std::move(analyzer));
    store_->set_log(log);
    ReportMemory(env);
  });
}

VectorStoreWrapper::~VectorStoreWrapper() {
  if (reported_bytes_ != 0) Napi::MemoryManagement::AdjustExternalMemory(Env(), -reported_bytes_);
}

void VectorStoreWrapper::ReportMemory(Napi::Env env) {
  if (!store_) return;
  const int64_t now = static_cast<int64_t>(store_->memory_bytes());
  if (now != reported_bytes_) {
    Napi::MemoryManagement::AdjustExternalMemory(env, now - reported_bytes_);
    reported_bytes_ = now;
  }
}

bool VectorStoreWrapper::RefuseWhileLoading(Napi::Env env, const std::string& prefix) {
  if (!loading_) return false;
  args::ThrowError(env, prefix + LOAD_IN_PROGRESS);
  return true;
}

// Until its Promise settles, a load is in progress even when its threads have
// finalized the store: searches answer [] and isFinalized false meanwhile, so
// what JavaScript sees does not depend on when those threads end.
Napi::Value VectorStoreWrapper::VectorResults(Napi::Env env, const std::vector<std::pair<float, size_t>>& hits) {
  if (env.IsExceptionPending()) return env.Undefined();
  if (!results_) results_ = std::make_unique<ResultFactory>(Env(), store_);
  return results_->vector_results(env, AppendResult(env), loading_ ? std::vector<std::pair<float, size_t>>() : hits);
}

Napi::Value VectorStoreWrapper::ScoredResults(Napi::Env env, const std::vector<std::pair<size_t, double>>& hits) {
  if (env.IsExceptionPending()) return env.Undefined();
  if (!results_) results_ = std::make_unique<ResultFactory>(Env(), store_);
  return results_->scored_results(env, AppendResult(env), loading_ ? std::vector<std::pair<size_t, double>>() : hits);
}

Napi::Value VectorStoreWrapper::LoadWith(const Napi::CallbackInfo& info, LoadMode mode) {
  Napi::Env env = info.Env();
  std::string path;
  if (!args::ReadPath(env, info[0], "path", path) || RefuseWhileLoading(env, "")) return env.Undefined();
  LoadReport report;
  std::string error;
  bool ok = false;
  try {
    ok = VectorStoreLoader::load(store_.get(), path, mode, &report, ProgressFn(), &error);
  } catch (const LoadFailed& e) {
    error = e.what();
  }
  ReportMemory(env);
  if (!ok) {
    args::ThrowError(env, error);
    return env.Undefined();
  }
  return LoadReportObject(env, report);
}

Napi::Value VectorStoreWrapper::LoadDir(const Napi::CallbackInfo& info) { return LoadWith(info, LoadMode::Adaptive); }
Napi::Value VectorStoreWrapper::LoadDirAdaptive(const Napi::CallbackInfo& info) {
  return LoadWith(info, LoadMode::Adaptive);
}
Napi::Value VectorStoreWrapper::LoadDirMMap(const Napi::CallbackInfo& info) { return LoadWith(info, LoadMode::MMap); }

Napi::Value VectorStoreWrapper::LoadDirAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string path;
  LoadMode mode = LoadMode::Adaptive;
  Napi::Value on_progress;
  if (!args::ReadPath(env, info[0], "path", path) || !args::ReadLoadOptions(env, info[1], mode, on_progress) ||
      RefuseWhileLoading(env, "")) {
    return Rejected(env);
  }
  loading_ = true;
  return StartAsyncLoad(env, store_, std::move(path), mode, on_progress, info.This().As<Napi::Object>(),
                        [this](Napi::Env e) {
                          loading_ = false;
                          ReportMemory(e);
                        });
}

void VectorStoreWrapper::AddDocument(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  args::DocumentArgument document;
  if (RefuseWhileLoading(env, args::ADD_ERROR) || !args::ReadDocument(env, info[0], document)) return;
  // Documents from JavaScript take the same path into the store as those from files.
  const std::string json =
      compose_document_json(document.id, document.text, document.embedding, document.other_members);
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (auto error = parser.iterate(padded).get(doc)) {
    args::ThrowError(env, std::string("JSON parse error: ") + simdjson::error_message(error));
    return;
  }
  const ErrorCode code = store_->add_document(doc);
  ReportMemory(env);
  if (code != SUCCESS) {
    std::string message = std::string(args::ADD_ERROR) + error_message(code);
    if (code == EMBEDDING_DIMENSION_MISMATCH) {
      message += ": expected " + std::to_string(dimension_) + ", got " + std::to_string(document.embedding.size());
    }
    args::ThrowError(env, message);
  }
}

Napi::Value VectorStoreWrapper::SearchVector(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<float> query;
  size_t k = 0;
  SearchOptions options;
  if (!args::ReadQuery(env, info[0], "query", dimension_, query) || !args::ReadK(env, info[1], "k", k) ||
      !args::ReadVectorSearchOptions(env, info[2], options)) {
    return env.Undefined();
  }
  options.prepare(query);
  const auto hits = store_->search(query.data(), std::min(k, store_->size()), options.restriction());
  ReportMemory(env);
  return VectorResults(env, hits);
}

Napi::Value VectorStoreWrapper::SearchVectorBatch(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<std::vector<float>> queries;
  size_t k = 0;
  SearchOptions options;
  if (!args::ReadQueries(env, info[0], dimension_, queries) || !args::ReadK(env, info[1], "k", k) ||
      (info.Length() > 2 &&
       !args::ReadOptions(env, info[2], "searchVectorBatch", args::OPTION_NORMALIZE | args::OPTION_FILTER, options))) {
    return env.Undefined();
  }
  std::vector<float> packed;
  packed.reserve(queries.size() * dimension_);
  for (std::vector<float>& q : queries) {
    options.prepare(q);
    packed.insert(packed.end(), q.begin(), q.end());
  }
  const BatchHits hits =
      store_->search_batch(packed.data(), queries.size(), std::min(k, store_->size()), options.restriction());
  ReportMemory(env);
  Napi::Array out = Napi::Array::New(env, hits.size());
  for (size_t q = 0; q < hits.size(); ++q) {
    Napi::HandleScope scope(env);
    Napi::Value list = VectorResults(env, hits[q]);
    if (env.IsExceptionPending()) return env.Undefined();
    if (napi_set_element(env, out, static_cast<uint32_t>(q), list) != napi_ok) {
      args::ThrowError(env, "Out of memory");
      return env.Undefined();
    }
  }
  return out;
}

Napi::Value VectorStoreWrapper::Search(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<float> query;
  size_t k = 0;
  std::string text;
  SearchOptions options;
  if (!args::ReadQuery(env, info[0], "query", dimension_, query) || !args::ReadK(env, info[1], "k", k) ||
      !args::ReadSearchArguments(info, text, options)) {
    return env.Undefined();
  }
  k = std::min(k, store_->size());
  options.prepare(query);
  if (text.empty()) {
    const auto hits = store_->search(query.data(), k, options.restriction());
    ReportMemory(env);
    return VectorResults(env, hits);
  }
  if (!args::CheckCandidates(env, options, k)) return env.Undefined();
  const auto hits = store_->search_hybrid(query.data(), store_->query_terms(text), 0.5, 0.5, k, options.restriction(),
                                          options.candidates);
  ReportMemory(env);
  return ScoredResults(env, hits);
}

Napi::Value VectorStoreWrapper::SearchBM25(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<std::string> terms;
  size_t k = 0;
  bool has_k = false;
  SearchOptions options;
  if (!args::ReadTerms(env, info[0], *store_, terms) || !args::ReadKeywordSearchArguments(info, k, has_k, options)) {
    return env.Undefined();
  }
  const auto hits = store_->search_bm25(terms, has_k ? std::min(k, store_->size()) : SIZE_MAX, options.restriction());
  ReportMemory(env);
  return ScoredResults(env, hits);
}

Napi::Value VectorStoreWrapper::SearchHybrid(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<float> query;
  std::string text;
  size_t k = 0;
  double vector_weight = 0.5, keyword_weight = 0.5;
  SearchOptions options;
  if (!args::ReadQuery(env, info[0], "query", dimension_, query) || !args::ReadString(env, info[1], "text", text) ||
      !args::ReadK(env, info[2], "k", k) ||
      !args::ReadHybridSearchArguments(info, vector_weight, keyword_weight, options)) {
    return env.Undefined();
  }
  k = std::min(k, store_->size());
  if (!args::CheckCandidates(env, options, k)) return env.Undefined();
  options.prepare(query);
  const auto hits = store_->search_hybrid(query.data(), store_->query_terms(text), vector_weight, keyword_weight, k,
                                          options.restriction(), options.candidates);
  ReportMemory(env);
  return ScoredResults(env, hits);
}

void VectorStoreWrapper::Normalize(const Napi::CallbackInfo& info) {
  if (!RefuseWhileLoading(info.Env(), "")) store_->normalize_all();
}

void VectorStoreWrapper::FinalizeStore(const Napi::CallbackInfo& info) {
  if (!RefuseWhileLoading(info.Env(), "")) store_->finalize();
}

Napi::Value VectorStoreWrapper::IsFinalized(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), !loading_ && store_->is_finalized());
}

Napi::Value VectorStoreWrapper::Size(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(store_->size()));
}

Napi::Value VectorStoreWrapper::ScanStats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const ScanCounts counts = store_->scan_counts();
  Napi::Object out = Napi::Object::New(env);
  out.Set("scan", store_->scan() == VectorScan::INT8 ? "int8" : "float32");
  out.Set("rows", static_cast<double>(counts.rows));
  out.Set("rescored", static_cast<double>(counts.rescored));
  return out;
}

void VectorStoreWrapper::SetBM25Parameters(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  double k1 = 0, b = 0, delta = 1.0;
  if (!args::ReadNonNegative(env, info[0], "k1", k1, true) || !args::ReadNumber(env, info[1], "b", b)) return;
  if (!(b >= 0 && b <= 1)) {
    args::ThrowRangeError(env, "b must be between 0 and 1, got " + args::FormatNumber(b));
    return;
  }
  if (!args::ReadNonNegative(env, info[2], "delta", delta, false)) return;
  store_->set_bm25_parameters(k1, b, delta);
}

}  // namespace hybridstore

static Napi::Object Init(Napi::Env env, Napi::Object exports) {
  return hybridstore::VectorStoreWrapper::Init(env, exports);
}

NODE_API_MODULE(vector_store, Init)
