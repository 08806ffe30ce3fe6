/*
 * Exposes a C++ document store to JavaScript as the class VectorStore. A call passes through
 * Guarded, has its arguments read by the args helpers, runs on the shared store_, and turns the
 * outcome into a JavaScript value or a pending exception. After work that may change the store's
 * size, ReportMemory tells V8 the difference. The flags loading_ and saving_ are set when an
 * asynchronous load or save starts and cleared by its callback; RefuseWhileLoading turns callers
 * away in between. Init must run first, since searches and Wrap use the functions it keeps in the
 * environment's instance data.
 */
#include "binding.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "arguments.h"
#include "async_load.h"
#include "async_snapshot.h"
#include "document_json.h"
#include "search_options.h"
#include "snapshot.h"
#include "thread_pool.h"
#include "tokenizer.h"

namespace hybridstore {

namespace {

const char* const LOAD_IN_PROGRESS = "A load is in progress on this store";

// The function Init compiled from ResultFactory::BUILD_SOURCE. It lives in the instance data
// because a JavaScript function belongs to one environment, and a worker thread that loads the
// module has its own.
Napi::Function AppendResult(Napi::Env env) { return env.GetInstanceData<args::ModuleData>()->append_result.Value(); }

// loadDirAsync refuses by a rejected Promise, as any async function does.
Napi::Value Rejected(Napi::Env env) {
  // With nothing pending there is no reason to reject with, so the caller gets undefined and not a
  // promise.
  if (!env.IsExceptionPending()) return env.Undefined();
  // The exception has to be cleared before the promise is made: most Node-API calls fail while one
  // is pending, and a pending one would be thrown on return to JavaScript.
  Napi::Value error = env.GetAndClearPendingException().Value();
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(error);
  return deferred.Promise();
}

}  // namespace

// METHOD is a template argument, not a value stored at run time, so each exposed method gets its
// own instance of Guarded, with the plain callback signature InstanceMethod expects.
template <auto METHOD>
Napi::ObjectWrap<VectorStoreWrapper>::PropertyDescriptor VectorStoreWrapper::Method(const char* name) {
  return InstanceMethod(name, &VectorStoreWrapper::Guarded<METHOD>, napi_default);
}

template <auto METHOD>
Napi::Value VectorStoreWrapper::Guarded(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return args::Guard(env, [&]() -> Napi::Value {
    // Lets exposed methods return either void or a value. AddDocument returns void, so JavaScript
    // sees undefined; Size returns a Napi::Value, which is passed on as it is. The choice is made
    // at compile time, as a void result could not be returned as a value.
    if constexpr (std::is_void_v<decltype((this->*METHOD)(info))>) {
      (this->*METHOD)(info);
      return env.Undefined();
    } else {
      return (this->*METHOD)(info);
    }
  });
}

// Runs once per environment. Each script evaluates to a function that is kept for later calls, and
// each step is checked before its result is used, because a failed script leaves an exception
// pending and no function to convert. Returning early hands that exception to whoever loads the
// module.
Napi::Object VectorStoreWrapper::Init(Napi::Env env, Napi::Object exports) {
  auto* data = new args::ModuleData;
  // The environment owns data from here on and deletes it when it is torn down, so the early
  // returns below must not free it.
  env.SetInstanceData(data);
  Napi::Value compiled = env.RunScript(args::OTHER_MEMBERS_SOURCE);
  if (env.IsExceptionPending()) return exports;
  // A persistent reference is needed because the handle in compiled ends with this call, after
  // which the function could be collected.
  data->other_members = Napi::Persistent(compiled.As<Napi::Function>());
  compiled = env.RunScript(args::TO_FLOAT32_SOURCE);
  if (env.IsExceptionPending()) return exports;
  data->to_float32 = Napi::Persistent(compiled.As<Napi::Function>());
  compiled = env.RunScript(ResultFactory::BUILD_SOURCE);
  if (env.IsExceptionPending()) return exports;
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
                                               Method<&VectorStoreWrapper::Upsert>("upsert"),
                                               Method<&VectorStoreWrapper::Remove>("remove"),
                                               Method<&VectorStoreWrapper::Get>("get"),
                                               Method<&VectorStoreWrapper::Has>("has"),
                                               Method<&VectorStoreWrapper::Save>("save"),
                                               Method<&VectorStoreWrapper::SaveAsync>("saveAsync"),
                                               StaticMethod("open", &VectorStoreWrapper::Open, napi_default),
                                               StaticMethod("openAsync", &VectorStoreWrapper::OpenAsync, napi_default),
                                           });
  if (env.IsExceptionPending()) return exports;
  // Kept so that Wrap can construct instances from native code, without looking the class up in
  // exports, which JavaScript can change.
  data->constructor = Napi::Persistent(constructor);
  exports.Set("VectorStore", constructor);
  return exports;
}

// Makes a wrapper in one of two ways: around an existing store handed over by Wrap, or around a
// new one built from a dimension and options. On a bad argument it returns with an exception
// pending and store_ still null, which is why ReportMemory checks for null.
VectorStoreWrapper::VectorStoreWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<VectorStoreWrapper>(info) {
  Napi::Env env = info.Env();
  args::Guard(env, [&] {
    // Only native code makes externals: this is a store opened from a snapshot.
    if (info[0].IsExternal()) {
      // Copies the shared_ptr, so the wrapper holds its own reference. The external points at a
      // variable of Wrap that is gone once the constructor call ends, so the pointer itself must
      // not be kept.
      store_ = *info[0].As<Napi::External<std::shared_ptr<VectorStore>>>().Data();
      dimension_ = store_->get_dimension();
      ReportMemory(env);
      return;
    }
    const uint32_t dimension = info[0].As<Napi::Number>().Uint32Value();
    // A dimension that is not a number leaves an exception pending and a meaningless value, so
    // this check has to come before the value is used.
    if (env.IsExceptionPending()) return;
    dimension_ = dimension;
    // Starting values for the options: capacity at the store's maximum and one worker per hardware
    // thread. ReadStoreOptions takes both by reference and can replace them.
    size_t capacity = VectorStore::MAX_DOCUMENTS;
    size_t threads = hardware_threads();
    if (!args::ReadStoreOptions(env, info[1], capacity, threads)) return;
    store_ = std::make_shared<VectorStore>(dimension_, capacity, static_cast<unsigned>(threads));
    ReportMemory(env);
  });
}

VectorStoreWrapper::~VectorStoreWrapper() {
  // Takes back exactly what was reported over the wrapper's life. Otherwise V8 would go on
  // counting the memory as held and collect garbage more eagerly than it needs to.
  if (reported_bytes_ != 0) Napi::MemoryManagement::AdjustExternalMemory(Env(), -reported_bytes_);
}

// Keeps V8's count of memory outside its heap in step with the store, so that the garbage
// collector knows what a small wrapper object really holds. V8 wants changes, not totals: with 100
// MB reported and 130 MB in use it is told +30 MB, and after a fall to 90 MB, -40 MB.
// reported_bytes_ must equal the sum of these changes, as the destructor subtracts it.
void VectorStoreWrapper::ReportMemory(Napi::Env env) {
  if (!store_) return;
  const int64_t now = static_cast<int64_t>(store_->memory_bytes());
  if (now != reported_bytes_) {
    Napi::MemoryManagement::AdjustExternalMemory(env, now - reported_bytes_);
    reported_bytes_ = now;
  }
}

// Returns true when the call must stop, with the exception already thrown, so callers just return.
// It covers a running save as well as a load: a save must not have documents change under it. The
// prefix lets the methods that add documents keep their usual start of message.
bool VectorStoreWrapper::RefuseWhileLoading(Napi::Env env, const std::string& prefix) {
  if (!loading_ && !saving_) return false;
  args::ThrowError(env, prefix + LOAD_IN_PROGRESS);
  return true;
}

// Builds the result factory at the first search and reuses it afterwards, so a store that is never
// searched has none. In these pairs the float comes first, as the vector searches return them;
// ScoredResults takes pairs with the index first.
Napi::Value VectorStoreWrapper::VectorResults(Napi::Env env, const std::vector<std::pair<float, size_t>>& hits) {
  if (env.IsExceptionPending()) return env.Undefined();
  if (!results_) results_ = std::make_unique<ResultFactory>(Env(), store_);
  return results_->vector_results(env, AppendResult(env), hits);
}

Napi::Value VectorStoreWrapper::ScoredResults(Napi::Env env, const std::vector<std::pair<size_t, double>>& hits) {
  if (env.IsExceptionPending()) return env.Undefined();
  if (!results_) results_ = std::make_unique<ResultFactory>(Env(), store_);
  return results_->scored_results(env, AppendResult(env), hits);
}

// Shared by the three synchronous loads. A failure can arrive in two ways, as false with error
// filled in or as a LoadFailed exception; both end up in error, with ok false, and are thrown in
// one place below.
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
  // Done before the result is looked at, so that memory the store took on is counted even if the
  // load failed.
  ReportMemory(env);
  if (!ok) {
    args::ThrowError(env, error);
    return env.Undefined();
  }
  return LoadReportObject(env, report);
}

// The same mode as loadDirAdaptive; of the synchronous loads, loadDirMMap alone asks for another.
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
  // Set only after the checks have passed and before the load starts: set earlier, a bad argument
  // would leave the store locked, as no callback would come to clear it.
  loading_ = true;
  // The callback captures a bare this, so the wrapper must outlive the load; its JavaScript object
  // is passed along with the shared store. The callback lifts the refusal first and then reports
  // the memory the load has added.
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
  // The on-demand parser reads values lazily, straight from the padded copy. The parser, padded
  // and doc must therefore all live until add_document has returned. The copy is needed because
  // simdjson may read some bytes past the end of the text.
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
    // Adds both lengths to the message: in a store of dimension 3, an embedding of 2 numbers ends
    // it with ": expected 3, got 2".
    if (code == EMBEDDING_DIMENSION_MISMATCH) {
      message += ": expected " + std::to_string(dimension_) + ", got " + std::to_string(document.embedding.size());
    }
    args::ThrowError(env, message);
  }
}

// Reads and checks one document without storing it, so that Upsert can refuse a whole batch before
// it changes anything. A negative index means a single document, whose messages carry no place. On
// false an exception is pending and out may be partly filled, so it must not be used.
bool VectorStoreWrapper::PrepareDocument(Napi::Env env, Napi::Value value, long index, PreparedDocument& out) {
  const std::string where = index < 0 ? "" : "documents[" + std::to_string(index) + "]: ";
  args::DocumentArgument document;
  if (!args::ReadDocument(env, value, document)) {
    // The message of addDocument, with the document's place in the batch.
    if (index >= 0 && env.IsExceptionPending()) {
      // The error is taken out, given a new message and thrown again as the same object, so it
      // keeps its type: a TypeError stays one.
      Napi::Error error = env.GetAndClearPendingException();
      std::string message = error.Message();
      const size_t prefix = std::char_traits<char>::length(args::ADD_ERROR);
      // Puts the place after the common prefix. If the prefix were "P: ", the message "P: bad id"
      // for index 2 would become "P: documents[2]: bad id". A message that starts otherwise is
      // left alone.
      if (message.compare(0, prefix, args::ADD_ERROR) == 0) message.insert(prefix, where);
      error.Set("message", Napi::String::New(env, message));
      error.ThrowAsJavaScriptException();
    }
    return false;
  }
  // What addDocument's JSON would be parsed into, made directly.
  out.id = std::move(document.id);
  out.text = std::move(document.text);
  out.embedding = std::move(document.embedding);
  out.metadata_json.clear();
  // Takes the embedding from out, since the line above has moved it away from document;
  // other_members has not been moved and is still whole.
  append_metadata_json(out.metadata_json, out.embedding, document.other_members);
  const ErrorCode code = store_->check_document(out);
  if (code == SUCCESS) return true;
  std::string message = std::string(args::ADD_ERROR) + where + error_message(code);
  if (code == EMBEDDING_DIMENSION_MISMATCH) {
    message += ": expected " + std::to_string(dimension_) + ", got " + std::to_string(out.embedding.size());
  }
  return args::ThrowError(env, message);
}

// Accepts one document or an array of them. Both forms fill the same vector, so the store sees a
// single upsert call whatever was passed. An empty array passes through as an empty batch.
Napi::Value VectorStoreWrapper::Upsert(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (RefuseWhileLoading(env, args::ADD_ERROR)) return env.Undefined();
  std::vector<PreparedDocument> documents;
  if (info[0].IsArray()) {
    // Every document is read and checked before any is stored.
    for (uint32_t i = 0;; ++i) {
      uint32_t length = 0;
      // The length is asked for again on each pass, because reading a document can run JavaScript,
      // such as a getter, that shortens or extends the array.
      if (!args::Length(env, info[0], length)) return env.Undefined();
      if (i >= length) break;
      Napi::Value element;
      if (!args::GetElement(env, info[0], i, element)) return env.Undefined();
      // The slot is added first and filled in place, which saves moving a finished document. If
      // filling it fails, the whole vector is dropped with the return.
      documents.emplace_back();
      if (!PrepareDocument(env, element, static_cast<long>(i), documents.back())) return env.Undefined();
    }
  } else {
    documents.emplace_back();
    if (!PrepareDocument(env, info[0], -1, documents.back())) return env.Undefined();
  }
  UpsertCounts counts;
  const ErrorCode code = store_->upsert(documents, counts);
  ReportMemory(env);
  if (code != SUCCESS) {
    args::ThrowError(env, std::string(args::ADD_ERROR) + error_message(code));
    return env.Undefined();
  }
  Napi::Object out = Napi::Object::New(env);
  out.Set("added", Napi::Number::New(env, static_cast<double>(counts.added)));
  out.Set("replaced", Napi::Number::New(env, static_cast<double>(counts.replaced)));
  return out;
}

// Collects all ids before removing the first one, so a wrong element at the end of the array
// leaves the store as it was. An empty array removes nothing and gives 0.
Napi::Value VectorStoreWrapper::Remove(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (RefuseWhileLoading(env, "")) return env.Undefined();
  std::vector<std::string> ids;
  Napi::Value arg = info[0];
  if (arg.IsString()) {
    ids.push_back(arg.As<Napi::String>().Utf8Value());
  } else if (arg.IsArray()) {
    for (uint32_t i = 0;; ++i) {
      uint32_t length = 0;
      if (!args::Length(env, arg, length)) return env.Undefined();
      if (i >= length) break;
      Napi::Value element;
      if (!args::GetElement(env, arg, i, element)) return env.Undefined();
      if (!element.IsString()) {
        args::ThrowTypeError(env,
                             "remove: ids[" + std::to_string(i) + "] must be a string, got " + args::Describe(element));
        return env.Undefined();
      }
      ids.push_back(element.As<Napi::String>().Utf8Value());
    }
  } else {
    args::ThrowTypeError(env, "remove: id must be a string or an array of strings, got " + args::Describe(arg));
    return env.Undefined();
  }
  // Converting a string can itself fail and leave an exception pending; nothing has been removed
  // yet at this point.
  if (env.IsExceptionPending()) return env.Undefined();
  size_t removed = 0;
  for (const std::string& id : ids) removed += store_->remove(id);
  ReportMemory(env);
  return Napi::Number::New(env, static_cast<double>(removed));
}

// Returns the stored strings, or null for an unknown id. Unlike the methods that change the store,
// it looks at loading_ alone, so documents can still be read while a save runs.
Napi::Value VectorStoreWrapper::Get(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string id;
  if (!args::ReadString(env, info[0], "id", id)) return env.Undefined();
  // A running load fills slots that may not be readable yet.
  if (loading_) {
    args::ThrowError(env, LOAD_IN_PROGRESS);
    return env.Undefined();
  }
  DocumentStrings found;
  if (!store_->find(id, found)) return env.Null();
  Napi::Object out = Napi::Object::New(env);
  // Lengths are passed explicitly, so a string that contains a zero byte is not cut short there.
  out.Set("id", Napi::String::New(env, found.id.data(), found.id.size()));
  out.Set("text", Napi::String::New(env, found.text.data(), found.text.size()));
  out.Set("metadata_json", Napi::String::New(env, found.metadata_json.data(), found.metadata_json.size()));
  return out;
}

Napi::Value VectorStoreWrapper::Has(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string id;
  if (!args::ReadString(env, info[0], "id", id)) return env.Undefined();
  if (loading_) {
    args::ThrowError(env, LOAD_IN_PROGRESS);
    return env.Undefined();
  }
  return Napi::Boolean::New(env, store_->contains(id));
}

void VectorStoreWrapper::Save(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string path;
  if (!args::ReadPath(env, info[0], "path", path) || RefuseWhileLoading(env, "")) return;
  // Removed documents are not saved: compacting first leaves a dense store to write.
  store_->compact();
  // Compacting can change what the store holds, so this is reported before the write, which may
  // fail.
  ReportMemory(env);
  try {
    save_snapshot(*store_, path);
  } catch (const SnapshotError& e) {
    args::ThrowError(env, e.what());
  }
}

Napi::Value VectorStoreWrapper::SaveAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string path;
  if (!args::ReadPath(env, info[0], "path", path) || RefuseWhileLoading(env, "")) return Rejected(env);
  // Compacts on the calling thread before the save starts, while the store may still be changed;
  // once saving_ is set, it has to stay as it is until the callback.
  store_->compact();
  ReportMemory(env);
  saving_ = true;
  return StartAsyncSave(env, store_, std::move(path), info.This().As<Napi::Object>(),
                        [this](Napi::Env) { saving_ = false; });
}

// Shared by Open and OpenAsync, so both have the same defaults. On false an exception is pending,
// which Open leaves to be thrown and OpenAsync turns into a rejection.
static bool ReadOpenArguments(const Napi::CallbackInfo& info, std::string& path, size_t& capacity, size_t& threads) {
  Napi::Env env = info.Env();
  capacity = 0;  // the saved one
  threads = hardware_threads();
  return args::ReadPath(env, info[0], "path", path) && args::ReadStoreOptions(env, info[1], capacity, threads);
}

// Gives an opened store its JavaScript object by calling the class's constructor with an external,
// the case the constructor tests for first.
Napi::Value VectorStoreWrapper::Wrap(Napi::Env env, std::shared_ptr<VectorStore> store) {
  args::ModuleData* data = env.GetInstanceData<args::ModuleData>();
  // Holds the address of the local parameter and has no finalizer. That is enough because the
  // constructor runs inside New below and copies the shared_ptr before this function returns.
  napi_value external = Napi::External<std::shared_ptr<VectorStore>>::New(env, &store);
  if (env.IsExceptionPending()) return env.Undefined();
  return data->constructor.New({external});
}

Napi::Value VectorStoreWrapper::Open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Static methods are not registered through Method, so Open and OpenAsync call Guard themselves.
  return args::Guard(env, [&]() -> Napi::Value {
    std::string path;
    size_t capacity = 0, threads = 0;
    if (!ReadOpenArguments(info, path, capacity, threads)) return env.Undefined();
    std::shared_ptr<VectorStore> store;
    try {
      store = open_snapshot(path, capacity, static_cast<unsigned>(threads));
    } catch (const SnapshotError& e) {
      args::ThrowError(env, e.what());
      return env.Undefined();
    }
    return Wrap(env, std::move(store));
  });
}

Napi::Value VectorStoreWrapper::OpenAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return args::Guard(env, [&]() -> Napi::Value {
    std::string path;
    size_t capacity = 0, threads = 0;
    if (!ReadOpenArguments(info, path, capacity, threads)) return Rejected(env);
    // Wrap is passed as a function, to be called once there is a store, because the JavaScript
    // object cannot be made before then.
    return StartAsyncOpen(env, std::move(path), capacity, static_cast<unsigned>(threads), &VectorStoreWrapper::Wrap);
  });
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
  // Takes the query by reference and must come before the search, so that any change it makes to
  // the query is in what the store reads.
  options.prepare(query);
  // No more results than documents are asked for: k = 10 on a store of 3 becomes 3, and on an
  // empty store 0.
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
  // The queries lie end to end in one block, as search_batch takes them: with dimension 3, query 2
  // fills floats 6 to 8. ReadQueries is given the dimension because a query of another length
  // would shift those after it.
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
    // Frees the handles of each result list at the end of its pass, so a large batch does not pile
    // them up. The list itself survives because out, made outside this scope, refers to it.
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

// Chooses the search by the text: without any it ranks by vector alone, otherwise it runs the
// hybrid search with equal weights of 0.5. The two kinds of hits differ in type, hence the
// different result builders.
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
  // Lowered before CheckCandidates, so that the candidates option is held against the number of
  // results really possible: with k = 100 and 10 documents, against 10.
  k = std::min(k, store_->size());
  options.prepare(query);
  if (text.empty()) {
    const auto hits = store_->search(query.data(), k, options.restriction());
    ReportMemory(env);
    return VectorResults(env, hits);
  }
  if (!args::CheckCandidates(env, options, k)) return env.Undefined();
  const auto hits = store_->search_hybrid(query.data(), SimpleTokenizer::query_terms(text), 0.5, 0.5, k,
                                          options.restriction(), options.candidates);
  ReportMemory(env);
  return ScoredResults(env, hits);
}

Napi::Value VectorStoreWrapper::SearchBM25(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<std::string> terms;
  size_t k = 0;
  bool has_k = false;
  SearchOptions options;
  if (!args::ReadTerms(env, info[0], terms) || !args::ReadKeywordSearchArguments(info, k, has_k, options)) {
    return env.Undefined();
  }
  // Without k there is no limit, and SIZE_MAX stands for that.
  const auto hits = store_->search_bm25(terms, has_k ? std::min(k, store_->size()) : SIZE_MAX, options.restriction());
  ReportMemory(env);
  return ScoredResults(env, hits);
}

Napi::Value VectorStoreWrapper::SearchHybrid(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<float> query;
  std::string text;
  size_t k = 0;
  // The weights used unless the arguments replace them, equal to the fixed ones in Search.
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
  const auto hits = store_->search_hybrid(query.data(), SimpleTokenizer::query_terms(text), vector_weight,
                                          keyword_weight, k, options.restriction(), options.candidates);
  ReportMemory(env);
  return ScoredResults(env, hits);
}

// A refusal leaves an exception pending, so JavaScript sees the error and not the undefined that
// Guarded returns for a void method.
void VectorStoreWrapper::Normalize(const Napi::CallbackInfo& info) {
  if (!RefuseWhileLoading(info.Env(), "")) store_->normalize_all();
}

void VectorStoreWrapper::FinalizeStore(const Napi::CallbackInfo& info) {
  if (!RefuseWhileLoading(info.Env(), "")) store_->finalize();
}

Napi::Value VectorStoreWrapper::IsFinalized(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), store_->is_finalized());
}

Napi::Value VectorStoreWrapper::Size(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(store_->size()));
}

// Reads and checks all three numbers before it sets any, so a bad delta does not leave a new k1
// and b behind.
void VectorStoreWrapper::SetBM25Parameters(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  double k1 = 0, b = 0, delta = 1.0;
  if (!args::ReadNonNegative(env, info[0], "k1", k1, true) || !args::ReadNumber(env, info[1], "b", b)) return;
  // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
  // whereas b < 0 || b > 1 would let it through.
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

// Registers Init as the function Node calls for each environment that loads the module, which is
// why the state is kept in instance data and not in globals.
NODE_API_MODULE(vector_store, Init)
