/*
 * Presents a VectorStore to JavaScript as a class: a method reads its arguments, checks that the
 * store can take the call, and turns the outcome into values or coded errors. Each search is first
 * planned into a native work function, which SearchNow runs at once and SearchLater gives to the
 * pool; both make their results through BuildResults. Changes pass RefuseWhileLoading, which
 * settles the Promise searches in flight so that none reads the store while it changes. With a
 * journal, upserts and removals go through the DurableStore instead of the store itself. The
 * loading and saving flags are set and cleared on the JavaScript thread.
 */
#include "node/binding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/thread_pool.h"
#include "node/arguments.h"
#include "node/async_load.h"
#include "node/async_search.h"
#include "node/async_snapshot.h"
#include "node/document_walk.h"
#include "node/search_options.h"
#include "persist/snapshot.h"
#include "text/tokenizer.h"
#include "json/document_json.h"

namespace hybridstore {

namespace {

// RefuseWhileLoading may put a prefix before these texts; the methods that only read throw the
// first one as it stands. Both go with the BUSY code.
const char* const LOAD_IN_PROGRESS = "A load is in progress on this store";
const char* const SAVE_IN_PROGRESS = "A save is in progress on this store";

}  // namespace

// What an external hands the constructor: a store opened from a snapshot, durable or not.
struct Opened {
  // Set in both cases. With a journal it is the same store that durable works on; without one,
  // durable is null.
  std::shared_ptr<VectorStore> store;
  std::shared_ptr<DurableStore> durable;
};

namespace {

// Compiled once per environment by Init and kept in the module data, so each environment uses its
// own function.
Napi::Function AppendResult(Napi::Env env) { return env.GetInstanceData<args::ModuleData>()->append_result.Value(); }

// loadDirAsync refuses by a rejected Promise, as any async function does.
Napi::Value Rejected(Napi::Env env) {
  // Nothing pending means there is no refusal to pass on, and the caller gets undefined rather
  // than a Promise.
  if (!env.IsExceptionPending()) return env.Undefined();
  // The exception has to leave the environment here: left pending, it would be thrown from the
  // call instead of rejecting the Promise.
  Napi::Value error = env.GetAndClearPendingException().Value();
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(error);
  return deferred.Promise();
}

}  // namespace

// Registers the Guarded form of METHOD, so the instance methods listed in Init run inside
// args::Guard without each having to ask for it.
template <auto METHOD>
Napi::ObjectWrap<VectorStoreWrapper>::PropertyDescriptor VectorStoreWrapper::Method(const char* name) {
  return InstanceMethod(name, &VectorStoreWrapper::Guarded<METHOD>, napi_default);
}

// Gives methods that return a value and methods that return nothing the one signature Node-API
// needs; the latter answer undefined.
template <auto METHOD>
Napi::Value VectorStoreWrapper::Guarded(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return args::Guard(env, [&]() -> Napi::Value {
    // Decided at compile time, because a void call cannot be returned as a Napi::Value. The call
    // inside decltype is never run.
    if constexpr (std::is_void_v<decltype((this->*METHOD)(info))>) {
      (this->*METHOD)(info);
      return env.Undefined();
    } else {
      return (this->*METHOD)(info);
    }
  });
}

// Prepares one environment: the instance data first, then the helper functions compiled from
// JavaScript source, and the class last. If a step fails, the class is not exported and an
// exception the step raised stays pending for the loader.
Napi::Object VectorStoreWrapper::Init(Napi::Env env, Napi::Object exports) {
  auto* data = new args::ModuleData;
  data->result_queue = std::make_shared<ResultQueue>();
  // The environment owns data from here on and deletes it when it ends, so the early returns below
  // leak nothing.
  env.SetInstanceData(data);
  Napi::Value compiled = env.RunScript(args::OTHER_MEMBERS_SOURCE);
  if (env.IsExceptionPending() || !compiled.IsFunction()) return exports;
  data->other_members = Napi::Persistent(compiled.As<Napi::Function>());
  compiled = env.RunScript(args::TO_FLOAT32_SOURCE);
  if (env.IsExceptionPending()) return exports;
  data->to_float32 = Napi::Persistent(compiled.As<Napi::Function>());
  compiled = ResultFactory::compile_builder(env);
  if (env.IsExceptionPending() || !compiled.IsFunction()) return exports;
  data->append_result = Napi::Persistent(compiled.As<Napi::Function>());
  compiled = env.RunScript(args::PACK_OPERANDS_SOURCE);
  if (env.IsExceptionPending() || !compiled.IsFunction()) return exports;
  data->pack_operands = Napi::Persistent(compiled.As<Napi::Function>());
  compiled = env.RunScript(DOCUMENT_WALK_SOURCE);
  if (env.IsExceptionPending() || !compiled.IsFunction()) return exports;
  {
    // The compiled source is not the walk function but a function that returns it once given the
    // native step. WalkStep is passed in this way and never appears on the class.
    napi_value step = Napi::Function::New(env, &VectorStoreWrapper::WalkStep, "step");
    Napi::Value maker;
    if (!args::Call(env, compiled, 1, &step, maker) || !maker.IsFunction()) return exports;
    data->make_walk = Napi::Persistent(maker.As<Napi::Function>());
  }

  Napi::Function constructor =
      DefineClass(env, "VectorStore",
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
                      Method<&VectorStoreWrapper::SearchAsync>("searchAsync"),
                      Method<&VectorStoreWrapper::SearchVectorAsync>("searchVectorAsync"),
                      Method<&VectorStoreWrapper::SearchVectorBatchAsync>("searchVectorBatchAsync"),
                      Method<&VectorStoreWrapper::SearchBM25Async>("searchBM25Async"),
                      Method<&VectorStoreWrapper::SearchHybridAsync>("searchHybridAsync"),
                      Method<&VectorStoreWrapper::Stats>("stats"),
                      Method<&VectorStoreWrapper::Upsert>("upsert"),
                      Method<&VectorStoreWrapper::Remove>("remove"),
                      Method<&VectorStoreWrapper::Get>("get"),
                      Method<&VectorStoreWrapper::Has>("has"),
                      Method<&VectorStoreWrapper::Count>("count"),
                      Method<&VectorStoreWrapper::Documents>("documents"),
                      Method<&VectorStoreWrapper::Save>("save"),
                      Method<&VectorStoreWrapper::SaveAsync>("saveAsync"),
                      Method<&VectorStoreWrapper::Checkpoint>("checkpoint"),
                      Method<&VectorStoreWrapper::CheckpointAsync>("checkpointAsync"),
                      Method<&VectorStoreWrapper::Close>("close"),
                      Method<&VectorStoreWrapper::UpsertAsync>("upsertAsync"),
                      Method<&VectorStoreWrapper::RemoveAsync>("removeAsync"),
                      InstanceAccessor<&VectorStoreWrapper::Dimension>("dimension"),
                      StaticMethod("open", &VectorStoreWrapper::Open, napi_default),
                      StaticMethod("openAsync", &VectorStoreWrapper::OpenAsync, napi_default),
                  });
  if (env.IsExceptionPending()) return exports;
  // Wrap and WrapDurable construct from this reference, so stores opened natively are instances of
  // the same class that is exported.
  data->constructor = Napi::Persistent(constructor);
  exports.Set("VectorStore", constructor);
  return exports;
}

// Two ways in: an External made by Wrap or WrapDurable adopts an opened store, anything else is
// read as (dimension, options). When reading fails, an exception is pending and store_ stays null.
VectorStoreWrapper::VectorStoreWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<VectorStoreWrapper>(info) {
  Napi::Env env = info.Env();
  args::Guard(env, [&] {
    // Only native code makes externals: this is a store opened from a snapshot.
    if (info[0].IsExternal()) {
      // The Opened lives on the stack of Wrap or WrapDurable, which are still waiting for this
      // constructor, so its pointers are copied and its address is not kept.
      const auto* opened = info[0].As<Napi::External<Opened>>().Data();
      store_ = opened->store;
      durable_ = opened->durable;
      dimension_ = store_->get_dimension();
      ReportMemory(env);
      return;
    }
    size_t dimension = 0;
    if (!args::ReadDimension(env, info[0], dimension)) return;
    dimension_ = dimension;
    // Starting values for what the options leave out; ReadStoreOptions overwrites those that are
    // given.
    args::StoreOptions options{VectorStore::MAX_DOCUMENTS, hardware_threads(), true,
                               MetadataColumns::DEFAULT_MEMORY_LIMIT};
    VectorScan scan = VectorScan::FLOAT32;
    if (!args::ReadStoreOptions(env, info[1], options) || !args::ReadScanOption(env, info[1], scan)) return;
    store_ = std::make_shared<VectorStore>(dimension_, options.capacity, static_cast<unsigned>(options.threads), scan,
                                           options.embedding_text, std::move(options.analyzer));
    store_->set_log(options.log);
    store_->set_filter_memory_limit(options.filter_memory);
    ReportMemory(env);
  });
}

// Takes back exactly what was reported. After a constructor that failed on its arguments this is
// zero and there is nothing to adjust.
VectorStoreWrapper::~VectorStoreWrapper() {
  if (reported_bytes_ != 0) Napi::MemoryManagement::AdjustExternalMemory(Env(), -reported_bytes_);
}

// Tells V8 how much native memory hangs on this object, so that garbage collection takes it into
// account. Only the difference is passed on: 10 MB reported before and 12 MB now gives +2 MB, and
// a smaller store gives a negative change. Called after whatever may grow or shrink the store.
void VectorStoreWrapper::ReportMemory(Napi::Env env) {
  // The constructor can fail before a store exists.
  if (!store_) return;
  const int64_t now = static_cast<int64_t>(store_->memory_bytes());
  if (now != reported_bytes_) {
    Napi::MemoryManagement::AdjustExternalMemory(env, now - reported_bytes_);
    reported_bytes_ = now;
  }
}

// The gate before a change. False means no load or save is running and the searches in flight have
// been settled; true means an exception is pending and the caller must return. Callers read their
// arguments first, since reading them can run JavaScript that starts a search or a load after the
// gate was passed.
bool VectorStoreWrapper::RefuseWhileLoading(Napi::Env env, const std::string& prefix) {
  if (!loading_ && !saving_) {
    // Settling resolves Promises, and resolving looks up `then` on the
    // results: JavaScript that may start a save or a load, or throw.
    SettleSearches(env);
    // The flags are read a second time because settling may have run JavaScript; the first test
    // says nothing about the state after it.
    if (!loading_ && !saving_ && !env.IsExceptionPending()) return false;
  }
  args::ThrowError(env, prefix + (loading_ ? LOAD_IN_PROGRESS : SAVE_IN_PROGRESS), args::code::BUSY);
  return true;
}

// Loads on the calling thread, which is blocked until the load ends. A failure arrives either as a
// false return with a text or as a LoadFailed exception, and both become the same LOAD_FAILED
// error.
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
  // Before the outcome is looked at, since a load that fails may already have changed the store's
  // size.
  ReportMemory(env);
  if (!ok) {
    args::ThrowError(env, error, args::code::LOAD_FAILED);
    return env.Undefined();
  }
  return LoadReportObject(env, report);
}

// loadDir and loadDirAdaptive are two names for the same mode.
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
  // From here until the settle callback, changes are refused, searches answer empty and
  // isFinalized is false, even if the load's threads finish earlier.
  loading_ = true;
  // The callback holds a bare this; passing the JavaScript object as keep_alive is what keeps the
  // wrapper from being collected before it runs.
  return StartAsyncLoad(env, store_, std::move(path), mode, on_progress, info.This().As<Napi::Object>(),
                        [this](Napi::Env e) {
                          loading_ = false;
                          ReportMemory(e);
                        });
}

namespace {

// What a refused document's error says: the code's text, and what was wrong in numbers.
std::string AddErrorMessage(ErrorCode code, const std::string& where, size_t dimension, size_t values, size_t bytes) {
  std::string message = std::string(args::ADD_ERROR) + where + error_message(code);
  // Three values for a store of dimension 4 end the text with ": expected 4, got 3".
  if (code == EMBEDDING_DIMENSION_MISMATCH)
    message += ": expected " + std::to_string(dimension) + ", got " + std::to_string(values);
  else if (code == DOCUMENT_TOO_LARGE)
    message += ": " + VectorStore::too_large_detail(bytes);
  return message;
}

}  // namespace

// Writes the document as JSON and lets the store parse it back. Upsert skips that detour through
// PrepareDocument.
void VectorStoreWrapper::AddDocument(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  args::DocumentArgument document;
  if (!args::ReadDocument(env, info[0], document) || RefuseWhileLoading(env, args::ADD_ERROR)) return;
  std::string metadata;
  // An estimate to spare reallocations, not a limit: 100 values and 50 bytes of other members
  // reserve 16 + 1200 + 50 = 1266 bytes.
  metadata.reserve(16 + document.embedding.size() * 12 + document.other_members.size());
  append_metadata_json(metadata, document.embedding, document.other_members);
  // Refused before a parse that would need several times its size.
  const size_t bytes = document.id.size() + document.text.size() + metadata.size();
  ErrorCode code = store_->check_document_bytes(bytes);
  if (code == SUCCESS) {
    // Documents from JavaScript take the same path into the store as those from files.
    code = store_->add_document_json(compose_document_json(document.id, document.text, metadata));
  }
  ReportMemory(env);
  // The code comes from the size check or from adding the document, whichever refused; bytes is
  // the size either message needs.
  if (code != SUCCESS)
    args::ThrowResult(env, code, AddErrorMessage(code, "", dimension_, document.embedding.size(), bytes));
}

// Moves document into out and checks it against the store without storing anything. On false an
// exception is pending. index is the place in a batch, or -1 for a single document.
bool VectorStoreWrapper::PrepareDocument(Napi::Env env, args::DocumentArgument& document, long index,
                                         PreparedDocument& out) {
  // What addDocument's JSON would be parsed into, made directly.
  out.id = std::move(document.id);
  out.text = std::move(document.text);
  out.embedding = std::move(document.embedding);
  // append_metadata_json appends, so text left in the string would shift the positions worked out
  // below.
  out.metadata_json.clear();
  append_metadata_json(out.metadata_json, out.embedding, document.other_members);
  // {"embedding":[...] as append_metadata_json writes it: no ']' among the values.
  out.embedding_begin = std::char_traits<char>::length("{\"embedding\":");
  // Counts the brackets in. For {"embedding":[1,2]} the prefix is 13 characters and ']' stands at
  // 17, so the length is 17 + 1 - 13 = 5, the text [1,2].
  out.embedding_length = out.metadata_json.find(']', out.embedding_begin) + 1 - out.embedding_begin;
  const ErrorCode code = store_->check_document(out);
  if (code == SUCCESS) return true;
  // Names the offender in a batch, for example "documents[2]: "; a single document needs no such
  // prefix.
  const std::string where = index < 0 ? "" : "documents[" + std::to_string(index) + "]: ";
  // The sizes are taken from out, because document's strings and values were moved away above.
  return args::ThrowResult(env, code,
                           AddErrorMessage(code, where, dimension_, out.embedding.size(),
                                           out.id.size() + out.text.size() + out.metadata_json.size()));
}

Napi::Value VectorStoreWrapper::Upsert(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Every document is read and checked before any is stored.
  std::vector<args::DocumentArgument> given;
  bool batch = false;
  if (!args::ReadDocuments(env, info[0], given, batch)) return env.Undefined();
  std::vector<PreparedDocument> documents(given.size());
  for (size_t i = 0; i < given.size(); ++i) {
    // The first refused document ends the call with the store untouched, so a batch with a bad
    // entry stores none of the others.
    if (!PrepareDocument(env, given[i], batch ? static_cast<long>(i) : -1, documents[i])) return env.Undefined();
  }
  // Comes after all arguments are read and right before the change; a search started while they
  // were being read is settled here.
  if (RefuseWhileLoading(env, args::ADD_ERROR)) return env.Undefined();
  UpsertCounts counts;
  ErrorCode code = SUCCESS;
  if (durable_) {
    // Two kinds of failure: a journal or snapshot error makes Durable throw and return false,
    // while a refusal by the store comes back in code and is handled below.
    if (!Durable(env, [&] { code = durable_->upsert(documents, counts); })) return env.Undefined();
  } else {
    code = store_->upsert(documents, counts);
  }
  ReportMemory(env);
  if (code != SUCCESS) {
    args::ThrowResult(env, code, std::string(args::ADD_ERROR) + error_message(code));
    return env.Undefined();
  }
  Napi::Object out = Napi::Object::New(env);
  out.Set("added", Napi::Number::New(env, static_cast<double>(counts.added)));
  out.Set("replaced", Napi::Number::New(env, static_cast<double>(counts.replaced)));
  return out;
}

// Takes ids, or a plain object whose filter selects the documents. Both answer with the number
// removed.
Napi::Value VectorStoreWrapper::Remove(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // The array test keeps a list of ids out of the filter form.
  if (args::IsPlainObject(info[0]) && !info[0].IsArray()) return RemoveMatching(env, info[0]);
  std::vector<std::string> ids;
  if (!args::ReadIds(env, info[0], "remove", ids) || RefuseWhileLoading(env, "")) return env.Undefined();
  size_t removed = 0;
  if (durable_) {
    if (!Durable(env, [&] { removed = durable_->remove(ids); })) return env.Undefined();
  } else {
    for (const std::string& id : ids) removed += store_->remove(id);
  }
  ReportMemory(env);
  return Napi::Number::New(env, static_cast<double>(removed));
}

// Makes a change whose outcome is a Promise. now is used without a journal: it runs at once and
// returns the value or leaves an exception. start is used with one: it hands the change to the
// durable store, and the Promise settles when the flush has ended. Both are called before this
// returns, so they may capture the caller's locals by reference, but the callbacks they leave
// behind must hold copies.
Napi::Value VectorStoreWrapper::ChangeLater(Napi::Env env, const std::function<Napi::Value()>& now,
                                            const std::function<void(DurableStore::Settle)>& start,
                                            std::shared_ptr<Napi::Promise::Deferred> deferred) {
  if (!durable_) {
    // No journal to flush: the change now, its outcome as a Promise.
    Napi::Value result = now();
    // The pending exception gets a Promise of its own; deferred is dropped without having been
    // handed out.
    if (env.IsExceptionPending()) return Rejected(env);
    deferred->Resolve(result);
    return deferred->Promise();
  }
  // A closed store or a failing journal is refused right here, before any flush is scheduled.
  if (!Durable(env, [&] {
        start([env, deferred](const std::string* error, bool journal_failed) {
          // A null error means the change went through; resolving is then the work of the result
          // callback handed over with the change.
          if (error == nullptr) return;
          deferred->Reject(args::NewError(env, args::ErrorType::Error, *error,
                                          journal_failed ? args::code::JOURNAL_FAILED : args::code::ERROR)
                               .Value());
        });
      }))
    return Rejected(env);
  // Only schedules: further changes made in this turn of the event loop join the same flush.
  ScheduleJournalFlush(env, durable_);
  return deferred->Promise();
}

// Reads and checks everything as upsert does, but turns each refusal into a rejected Promise.
Napi::Value VectorStoreWrapper::UpsertAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<args::DocumentArgument> given;
  bool batch = false;
  if (!args::ReadDocuments(env, info[0], given, batch)) return Rejected(env);
  auto documents = std::make_shared<std::vector<PreparedDocument>>(given.size());
  for (size_t i = 0; i < given.size(); ++i) {
    if (!PrepareDocument(env, given[i], batch ? static_cast<long>(i) : -1, (*documents)[i])) return Rejected(env);
  }
  if (RefuseWhileLoading(env, args::ADD_ERROR)) return Rejected(env);
  auto deferred = std::make_shared<Napi::Promise::Deferred>(Napi::Promise::Deferred::New(env));
  // Captures env by value, because with a journal it is called long after this method has
  // returned.
  auto counted = [env](const UpsertCounts& counts) {
    Napi::Object out = Napi::Object::New(env);
    out.Set("added", Napi::Number::New(env, static_cast<double>(counts.added)));
    out.Set("replaced", Napi::Number::New(env, static_cast<double>(counts.replaced)));
    return out;
  };
  return ChangeLater(
      env,
      [&]() -> Napi::Value {
        UpsertCounts counts;
        const ErrorCode code = store_->upsert(*documents, counts);
        ReportMemory(env);
        if (code == SUCCESS) return counted(counts);
        // Left pending on purpose: ChangeLater turns it into the rejection.
        args::ThrowResult(env, code, std::string(args::ADD_ERROR) + error_message(code));
        return env.Undefined();
      },
      [&](DurableStore::Settle settle) {
        // Hands the documents over for good. The callbacks that go with them hold copies of the
        // deferred and of counted, as they run after the flush.
        durable_->upsert_later(
            std::move(*documents),
            [env, deferred, counted](ErrorCode code, const UpsertCounts& counts) {
              if (code == SUCCESS) {
                deferred->Resolve(counted(counts));
                return;
              }
              deferred->Reject(args::NewError(env, args::ErrorType::Error,
                                              std::string(args::ADD_ERROR) + error_message(code), error_name(code))
                                   .Value());
            },
            std::move(settle));
      },
      deferred);
}

Napi::Value VectorStoreWrapper::RemoveAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Made before the arguments are read. If they are refused, Rejected makes another Promise and
  // this one is never handed out.
  auto deferred = std::make_shared<Napi::Promise::Deferred>(Napi::Promise::Deferred::New(env));
  auto resolve = [env, deferred](size_t removed) {
    deferred->Resolve(Napi::Number::New(env, static_cast<double>(removed)));
  };
  if (args::IsPlainObject(info[0]) && !info[0].IsArray()) {
    auto read = std::make_shared<SearchOptions>();
    if (!args::ReadOptions(env, info[0], "removeAsync", args::OPTION_FILTER, *read)) return Rejected(env);
    // The filter is required, so an options object without one is an error and not a request to
    // remove every document.
    if (!read->has_filter) {
      args::ThrowTypeError(env, "removeAsync: options.filter must be a filter object (the documents to remove)");
      return Rejected(env);
    }
    if (RefuseWhileLoading(env, "") || RefuseUnfinalized(env)) return Rejected(env);
    // Without a journal, RemoveMatching reads the options afresh and repeats the checks; read
    // serves only the journal path.
    return ChangeLater(
        env, [&]() -> Napi::Value { return RemoveMatching(env, info[0]); },
        [&](DurableStore::Settle settle) { durable_->remove_later(read->filter, resolve, std::move(settle)); },
        deferred);
  }
  std::vector<std::string> ids;
  if (!args::ReadIds(env, info[0], "removeAsync", ids) || RefuseWhileLoading(env, "")) return Rejected(env);
  return ChangeLater(
      env,
      [&]() -> Napi::Value {
        size_t removed = 0;
        for (const std::string& id : ids) removed += store_->remove(id);
        ReportMemory(env);
        return Napi::Number::New(env, static_cast<double>(removed));
      },
      [&](DurableStore::Settle settle) { durable_->remove_later(std::move(ids), resolve, std::move(settle)); },
      deferred);
}

// remove({ filter }): the stored documents the filter selects.
Napi::Value VectorStoreWrapper::RemoveMatching(Napi::Env env, Napi::Value options) {
  SearchOptions read;
  if (!args::ReadOptions(env, options, "remove", args::OPTION_FILTER, read)) return env.Undefined();
  // As in removeAsync, remove({}) is refused rather than taken to mean everything.
  if (!read.has_filter) {
    args::ThrowTypeError(env, "remove: options.filter must be a filter object (the documents to remove)");
    return env.Undefined();
  }
  // The second check is there because filters need a finalized store; it runs after settling, when
  // the store's state can no longer shift.
  if (RefuseWhileLoading(env, "") || RefuseUnfinalized(env)) return env.Undefined();
  size_t removed = 0;
  if (durable_) {
    if (!Durable(env, [&] { removed = durable_->remove(read.filter); })) return env.Undefined();
  } else {
    removed = store_->remove(read.filter);
  }
  ReportMemory(env);
  return Napi::Number::New(env, static_cast<double>(removed));
}

// Counts all documents, or those a filter selects. It only reads, so it neither settles the
// searches in flight nor refuses during a save.
Napi::Value VectorStoreWrapper::Count(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  SearchOptions read;
  // Only undefined means no filter; any other value has to pass as a filter object.
  if (!info[0].IsUndefined()) {
    if (!args::ReadFilterObject(env, info[0], "count: filter", read.filter)) return env.Undefined();
    read.has_filter = true;
  }
  if (loading_) {
    args::ThrowError(env, LOAD_IN_PROGRESS, args::code::BUSY);
    return env.Undefined();
  }
  // A plain count works on a store that is not finalized yet; a filtered one does not.
  if (read.has_filter && RefuseUnfinalized(env)) return env.Undefined();
  const size_t n = store_->count(read.restriction());
  ReportMemory(env);  // a filter's first use extracts its columns
  return Napi::Number::New(env, static_cast<double>(n));
}

// Starts a lazy walk: it fixes the selection and the store's revision now and returns an iterator
// that asks WalkStep for one document at a time.
Napi::Value VectorStoreWrapper::Documents(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  SearchOptions read;
  if (!args::ReadOptions(env, info[0], "documents", args::OPTION_FILTER | args::OPTION_EMBEDDING, read))
    return env.Undefined();
  if (loading_) {
    args::ThrowError(env, LOAD_IN_PROGRESS, args::code::BUSY);
    return env.Undefined();
  }
  if (read.has_filter && RefuseUnfinalized(env)) return env.Undefined();
  auto* walk = new DocumentWalk;
  walk->filtered = read.has_filter;
  // Evaluated once, so each step only looks up the next slot in the finished selection.
  if (read.has_filter) walk->only = store_->matching(read.filter);
  walk->with_embedding = read.embedding;
  // WalkStep compares this with the current revision. Slots and the selection mean something only
  // for the store as it is now.
  walk->revision = store_->revision();
  ReportMemory(env);
  // The walk belongs to the External from here on and is deleted when that is collected, whether
  // or not the iteration reached its end.
  Napi::Value external = Napi::External<DocumentWalk>::New(env, walk, [](Napi::Env, DocumentWalk* w) { delete w; });
  if (env.IsExceptionPending()) {
    // The External was not made, so its finalizer will not run and the walk is deleted by hand.
    delete walk;
    return env.Undefined();
  }
  // The store object goes along because WalkStep unwraps it again at each step.
  napi_value argv[2] = {info.This(), external};
  Napi::Value iterator;
  if (!args::Call(env, env.GetInstanceData<args::ModuleData>()->make_walk.Value(), 2, argv, iterator))
    return env.Undefined();
  return iterator;
}

// One step of documents(), called from the compiled walk with the store object and its External.
// Undefined means the end, or a failure when an exception is pending. Being static, it enters
// args::Guard by itself.
Napi::Value VectorStoreWrapper::WalkStep(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return args::Guard(env, [&]() -> Napi::Value {
    VectorStoreWrapper* self = Unwrap(info[0].As<Napi::Object>());
    DocumentWalk* walk = info[1].As<Napi::External<DocumentWalk>>().Data();
    // Tested at each step, because a load may start between two of them.
    if (self->loading_) {
      args::ThrowError(env, LOAD_IN_PROGRESS, args::code::BUSY);
      return env.Undefined();
    }
    const VectorStore& store = *self->store_;
    if (store.revision() != walk->revision) {
      args::ThrowError(env,
                       "documents(): the store changed during the walk (documents added, replaced or removed); "
                       "collect the documents first (Array.from) to change the store as you go",
                       args::code::CHANGED);
      return env.Undefined();
    }
    // Looks from walk->next onwards. If slots 0 and 2 qualify, the steps find 0, then 2 when
    // starting from 1, and then run past the end from 3.
    const size_t slot = store.next_stored(walk->next, walk->filtered ? &walk->only : nullptr);
    if (slot >= store.slot_count()) {
      // Keeps the end position, so a further call ends at once too.
      walk->next = slot;
      return env.Undefined();
    }
    walk->next = slot + 1;
    return DocumentItem(env, store, slot, walk->with_embedding);
  });
}

// Answers null for an unknown id; undefined comes only with an exception pending.
Napi::Value VectorStoreWrapper::Get(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string id;
  if (!args::ReadId(env, info[0], "id", id)) return env.Undefined();
  // A running load fills slots that may not be readable yet.
  if (loading_) {
    args::ThrowError(env, LOAD_IN_PROGRESS, args::code::BUSY);
    return env.Undefined();
  }
  DocumentStrings found;
  // Gives find somewhere to build a string that found may then refer to, so it has to live until
  // the properties are set.
  std::string composed;
  if (!store_->find(id, found, &composed)) return env.Null();
  Napi::Object out = Napi::Object::New(env);
  napi_value found_id = nullptr;
  // Ids go through WTF-8, which can carry the unpaired surrogates a JavaScript string may hold and
  // plain UTF-8 cannot.
  if (args::NewWtf8String(env, found.id, &found_id) != napi_ok) return env.Undefined();
  out.Set("id", Napi::Value(env, found_id));
  out.Set("text", Napi::String::New(env, found.text.data(), found.text.size()));
  out.Set("metadata_json", Napi::String::New(env, found.metadata_json.data(), found.metadata_json.size()));
  return out;
}

Napi::Value VectorStoreWrapper::Has(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string id;
  if (!args::ReadId(env, info[0], "id", id)) return env.Undefined();
  // Refused as in get, since the answer would depend on how far the load has come.
  if (loading_) {
    args::ThrowError(env, LOAD_IN_PROGRESS, args::code::BUSY);
    return env.Undefined();
  }
  return Napi::Boolean::New(env, store_->contains(id));
}

void VectorStoreWrapper::Save(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string path;
  if (!args::ReadPath(env, info[0], "path", path) || RefuseWhileLoading(env, "")) return;
  // A durable store's snapshot and its journal belong together, so that file is rewritten only by
  // a checkpoint and not by a plain save.
  if (durable_ && durable_->is_snapshot(path)) {
    args::ThrowError(env, "save: '" + path + "' is this durable store's snapshot; call checkpoint() to rewrite it",
                     args::code::INVALID_ARG_VALUE);
    return;
  }
  // Removed documents are not saved: compacting first leaves a dense store to
  // write, once no checkpoint's thread reads the store.
  if (durable_) durable_->wait_checkpoint();
  // Needs the settling done by RefuseWhileLoading above: compaction moves documents, and a search
  // still running would read from slots that shift.
  store_->compact();
  ReportMemory(env);
  try {
    save_snapshot(*store_, path);
  } catch (const SnapshotError& e) {
    args::ThrowError(env, e.what(), args::code::SAVE_FAILED);
  }
}

Napi::Value VectorStoreWrapper::SaveAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string path;
  if (!args::ReadPath(env, info[0], "path", path) || RefuseWhileLoading(env, "")) return Rejected(env);
  if (durable_ && durable_->is_snapshot(path)) {
    args::ThrowError(env,
                     "saveAsync: '" + path + "' is this durable store's snapshot; call checkpointAsync() to rewrite it",
                     args::code::INVALID_ARG_VALUE);
    return Rejected(env);
  }
  if (durable_) {
    durable_->wait_checkpoint();
    // Changes waiting for a flush are made now: once the copy is being
    // written, their flush's end would make them beside it.
    if (!durable_->closed()) durable_->settle_pending();
  }
  store_->compact();
  ReportMemory(env);
  // Raised once the changes made here are over. Until the worker settles, other changes are
  // refused, while searches and other reads go on beside the writing thread.
  saving_ = true;
  // The callback's this stays valid because the JavaScript object is kept alive until it has run.
  return StartAsyncSave(env, store_, std::move(path), info.This().As<Napi::Object>(),
                        [this](Napi::Env) { saving_ = false; });
}

// The options of open, as the constructor reads its own; capacity 0 keeps the saved one.
static bool ReadOpenArguments(const Napi::CallbackInfo& info, std::string& path, args::StoreOptions& options,
                              VectorScan& scan, args::DurableArguments& durable, bool& embedding_text_given) {
  Napi::Env env = info.Env();
  options = args::StoreOptions{0, hardware_threads(), true, MetadataColumns::DEFAULT_MEMORY_LIMIT};
  scan = VectorScan::FLOAT32;
  if (!args::ReadPath(env, info[0], "path", path) || !args::ReadStoreOptions(env, info[1], options, true) ||
      !args::ReadScanOption(env, info[1], scan) || !args::ReadDurableOptions(env, info[1], durable))
    return false;
  // Whether embeddingText was given at all: the saved store's own setting otherwise.
  embedding_text_given =
      info[1].IsObject() && !info[1].As<Napi::Object>().Get("embeddingText").IsUndefined() && !env.IsExceptionPending();
  // Reading embeddingText can run a getter that throws, so the environment is asked once more
  // before the arguments count as read.
  return !env.IsExceptionPending();
}

// Reads a snapshot into a store and checks that the options given agree with what it records.
// journal_sequence, when not null, receives the sequence a journal continues from. It runs without
// JavaScript, so openAsync can call it on the pool.
static std::unique_ptr<VectorStore> OpenWith(const std::string& path, const args::StoreOptions& options,
                                             VectorScan scan, bool embedding_text_given,
                                             uint64_t* journal_sequence = nullptr) {
  // The analysis and the kept text belong to the saved data: the snapshot
  // records them, and options may only repeat them.
  SnapshotOpening how;
  how.map = options.map;
  how.verify = options.verify;
  auto store =
      open_snapshot(path, options.capacity, static_cast<unsigned>(options.threads), scan, journal_sequence, how);
  // Compared only when the option was really given; a default must not clash with a store saved
  // with the other setting.
  if (embedding_text_given && options.embedding_text != store->keeps_embedding_text())
    throw SnapshotError("Cannot open snapshot '" + path + "': its store was saved with embeddingText: " +
                        (store->keeps_embedding_text() ? "true" : "false") +
                        ", not the option given; leave the option out to use the saved one");
  // A store without an analyzer uses the default rules, so any analyzer given clashes with it;
  // otherwise the two configurations must be equal.
  if (options.analyzer &&
      (store->analyzer() == nullptr || !(store->analyzer()->config() == options.analyzer->config())))
    throw SnapshotError("Cannot open snapshot '" + path + "': its store was saved with " +
                        (store->analyzer() == nullptr ? std::string("the default rules")
                                                      : "the analyzer '" + store->analyzer()->config().language + "'") +
                        ", not the analyzer given; leave the option out to use the saved one");
  // These settings are not taken from the snapshot, so they are applied anew on each opening.
  store->set_log(options.log);
  store->set_filter_memory_limit(options.filter_memory);
  return store;
}

// The store at path with its journal: the snapshot read as open reads it, or a new empty one made as the
// constructor makes it when there is none and a dimension is given.
static std::shared_ptr<DurableStore> OpenDurable(const std::string& path, const args::StoreOptions& options,
                                                 VectorScan scan, const args::DurableArguments& given,
                                                 bool embedding_text_given) {
  DurableOptions durable;
  durable.sync = given.sync;
  durable.checkpoint_bytes = given.checkpoint_bytes;
  durable.log = options.log;
  // Stays empty when no dimension was given: there is then nothing to build a new store from, and
  // only an existing one can be opened.
  std::function<std::unique_ptr<VectorStore>()> make_new;
  if (given.dimension != 0) {
    make_new = [&] {
      // Capacity 0 means "as saved" when reading a snapshot. A new store has no saved value, so
      // the maximum takes its place.
      auto store = std::make_unique<VectorStore>(
          given.dimension, options.capacity == 0 ? VectorStore::MAX_DOCUMENTS : options.capacity,
          static_cast<unsigned>(options.threads), scan, options.embedding_text, options.analyzer);
      store->set_log(options.log);
      store->set_filter_memory_limit(options.filter_memory);
      return store;
    };
  }
  auto opened = DurableStore::open(
      path, durable,
      [&](uint64_t& sequence) {
        auto store = OpenWith(path, options, scan, embedding_text_given, &sequence);
        // A dimension given for an existing store has to match it: asking for 3 with a snapshot of
        // dimension 4 is an error, not a conversion.
        if (given.dimension != 0 && store->get_dimension() != given.dimension)
          throw SnapshotError("Cannot open '" + path + "' durable: its store has dimension " +
                              std::to_string(store->get_dimension()) + ", not the " + std::to_string(given.dimension) +
                              " given");
        return store;
      },
      make_new);
  return std::shared_ptr<DurableStore>(std::move(opened));
}

// Makes the JavaScript object for a store opened without a journal. Must run on the JavaScript
// thread.
Napi::Value VectorStoreWrapper::Wrap(Napi::Env env, std::shared_ptr<VectorStore> store) {
  args::ModuleData* data = env.GetInstanceData<args::ModuleData>();
  Opened opened{std::move(store), nullptr};
  // Points at a local and has no finalizer; the constructor copies what it needs before New
  // returns.
  napi_value external = Napi::External<Opened>::New(env, &opened);
  if (env.IsExceptionPending()) return env.Undefined();
  return data->constructor.New({external});
}

Napi::Value VectorStoreWrapper::WrapDurable(Napi::Env env, std::shared_ptr<DurableStore> durable) {
  args::ModuleData* data = env.GetInstanceData<args::ModuleData>();
  // Members in braces are initialised from left to right, so store() is called before durable is
  // moved away. Swapping the two would call it on a null pointer.
  Opened opened{durable->store(), std::move(durable)};
  napi_value external = Napi::External<Opened>::New(env, &opened);
  if (env.IsExceptionPending()) return env.Undefined();
  return data->constructor.New({external});
}

// A durable store's failure as JavaScript sees it: the lock's holder, a journal that failed, or a snapshot.
static void ThrowDurable(Napi::Env env, const std::exception& e) {
  // Tested before JournalError, as which callers catch it; the other way round the LOCKED code
  // would never be given.
  if (dynamic_cast<const JournalLocked*>(&e) != nullptr)
    args::ThrowError(env, e.what(), args::code::LOCKED);
  else if (dynamic_cast<const JournalError*>(&e) != nullptr)
    args::ThrowError(env, e.what(), args::code::JOURNAL_FAILED);
  else
    args::ThrowError(env, e.what(), args::code::OPEN_FAILED);
}

// Runs a change on the durable store and turns its exceptions into JavaScript errors. False means
// that an exception is pending. Exceptions other than the two caught here pass through to the
// caller.
bool VectorStoreWrapper::Durable(Napi::Env env, const std::function<void()>& change) {
  // Tested first so that a closed store gives the CLOSED code and change is not run at all.
  if (durable_->closed()) {
    args::ThrowError(env, "The durable store '" + durable_->path() + "' is closed: it takes no more changes",
                     args::code::CLOSED);
    return false;
  }
  try {
    change();
    return true;
  } catch (const JournalError& e) {
    ThrowDurable(env, e);
  } catch (const SnapshotError& e) {
    // A snapshot error during a change comes from writing one, hence the save code and not the
    // open code ThrowDurable would give.
    args::ThrowError(env, e.what(), args::code::SAVE_FAILED);
  }
  return false;
}

void VectorStoreWrapper::Checkpoint(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!durable_) {
    args::ThrowError(env, "checkpoint: this store has no journal; open it with journal: true (or call save)");
    return;
  }
  if (RefuseWhileLoading(env, "")) return;
  // The result needs no test: a failure has already thrown, and the memory is reported in either
  // case.
  Durable(env, [&] { durable_->checkpoint(); });
  ReportMemory(env);
}

// Does on this thread what must not run beside a search, then leaves the rest to
// StartAsyncCheckpoint, which repeats finishing and settling in each of its rounds.
Napi::Value VectorStoreWrapper::CheckpointAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!durable_) {
    args::ThrowError(env, "checkpointAsync: this store has no journal; open it with journal: true (or call saveAsync)");
    return Rejected(env);
  }
  if (RefuseWhileLoading(env, "")) return Rejected(env);
  if (durable_->closed()) {
    args::ThrowError(env, "The durable store '" + durable_->path() + "' is closed: it takes no more changes",
                     args::code::CLOSED);
    return Rejected(env);
  }
  // Changes waiting for a flush are made first, here; compaction moves
  // documents: done here too, where no search runs, unless a checkpoint's
  // thread reads the store (removed documents are left out of the snapshot
  // either way).
  if (!Durable(env, [&] {
        durable_->finish_checkpoint();
        durable_->settle_pending();
      }))
    return Rejected(env);
  // Asked after finish_checkpoint, so that a checkpoint which has already ended does not prevent
  // the compaction.
  if (!durable_->checkpoint_running()) {
    store_->compact();
    ReportMemory(env);
  }
  return StartAsyncCheckpoint(env, durable_, info.This().As<Napi::Object>());
}

// Closing a store without a journal, or one already closed, does nothing, so it can be called
// repeatedly.
void VectorStoreWrapper::Close(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!durable_ || durable_->closed()) return;
  if (RefuseWhileLoading(env, "close: ")) return;
  try {
    durable_->close();
  } catch (const JournalError& e) {
    ThrowDurable(env, e);
  }
}

// A static method does not go through Method, so it enters args::Guard itself. With journal set,
// the result wraps a DurableStore, otherwise a plain store.
Napi::Value VectorStoreWrapper::Open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return args::Guard(env, [&]() -> Napi::Value {
    std::string path;
    args::StoreOptions options;
    VectorScan scan;
    args::DurableArguments durable;
    bool embedding_text_given = false;
    if (!ReadOpenArguments(info, path, options, scan, durable, embedding_text_given)) return env.Undefined();
    if (durable.journal) {
      std::shared_ptr<DurableStore> opened;
      try {
        opened = OpenDurable(path, options, scan, durable, embedding_text_given);
      } catch (const JournalError& e) {
        ThrowDurable(env, e);
        return env.Undefined();
      } catch (const SnapshotError& e) {
        ThrowDurable(env, e);
        return env.Undefined();
      }
      return WrapDurable(env, std::move(opened));
    }
    std::shared_ptr<VectorStore> store;
    try {
      store = OpenWith(path, options, scan, embedding_text_given);
    } catch (const SnapshotError& e) {
      args::ThrowError(env, e.what(), args::code::OPEN_FAILED);
      return env.Undefined();
    }
    return Wrap(env, std::move(store));
  });
}

// Arguments are read here and failures to open come later, but both reach the caller as a rejected
// Promise.
Napi::Value VectorStoreWrapper::OpenAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return args::Guard(env, [&]() -> Napi::Value {
    std::string path;
    args::StoreOptions options;
    VectorScan scan;
    args::DurableArguments durable;
    bool given = false;
    if (!ReadOpenArguments(info, path, options, scan, durable, given)) return Rejected(env);
    if (durable.journal) {
      // The opened durable store rides beside the store the worker hands over.
      auto slot = std::make_shared<std::shared_ptr<DurableStore>>();
      // StartAsyncOpen hands over only a VectorStore, so the first callback leaves the durable
      // store in slot and the second picks it up. They run one after the other, on the pool and
      // then on the JavaScript thread. Everything is captured by value, since this call returns
      // long before.
      return StartAsyncOpen(
          env,
          [path, options, scan, durable, given, slot] {
            *slot = OpenDurable(path, options, scan, durable, given);
            return (*slot)->store();
          },
          [slot](Napi::Env e, std::shared_ptr<VectorStore>) { return WrapDurable(e, std::move(*slot)); });
    }
    return StartAsyncOpen(
        env,
        [path, options, scan, given] { return std::shared_ptr<VectorStore>(OpenWith(path, options, scan, given)); },
        &VectorStoreWrapper::Wrap);
  });
}

// Each search in two parts: its plan reads the arguments (throwing as the
// method does) and gives the native work, which the synchronous method runs
// at once and the Promise form on the pool.

namespace {

// A vector ranking of k + offset results as the options keep it: scores at
// least minScore, after the first offset.
void CutVector(VectorHits& hits, const SearchOptions& options) {
  // A vector hit is a (score, slot) pair, while a scored hit is (slot, score). The small lambdas
  // passed around below choose first or second accordingly, and mixing them up would still
  // compile.
  cut_ranking(hits, options.vector_minimum(), options.offset, [](const auto& h) { return h.first; });
}

// A hybrid search's results after the first offset, their places with them.
void CutHybrid(SearchHits& hits, size_t offset) {
  // Clamped so the iterator stays within the list: an offset of 10 on 7 results drops all 7.
  const auto drop = static_cast<std::ptrdiff_t>(std::min(offset, hits.scored.size()));
  hits.scored.erase(hits.scored.begin(), hits.scored.begin() + drop);
  // places runs parallel to scored when it is filled, so both lose the same entries.
  if (!hits.places.empty()) hits.places.erase(hits.places.begin(), hits.places.begin() + drop);
}

// The order in which maximal marginal relevance picks `count` of the pool, a
// search's results best first: indices into it.
template <class Hits, class SlotOf>
std::vector<size_t> MmrOrder(const VectorStore& store, const Hits& pool, const std::vector<double>& relevance,
                             size_t count, const SearchOptions& options, SlotOf slot_of) {
  // The store knows documents by slot, but what it returns are positions in this list, and so in
  // pool too.
  std::vector<size_t> slots;
  slots.reserve(pool.size());
  for (const auto& hit : pool) slots.push_back(slot_of(hit));
  return store.mmr_order(slots, relevance, count, options.mmr_lambda);
}

// A ranking's first k + offset groups by options.group_by, each with its best
// options.per_group documents, those of the first offset groups left out:
// positions in the ranking, group after group.
std::vector<size_t> GroupPositions(const std::vector<size_t>& slots, const FieldColumn& column, size_t k,
                                   const SearchOptions& options, bool& settled) {
  const Groups found = group_ranking(slots, column, options.depth(k), options.per_group);
  // Tells the caller whether a deeper ranking could still change these groups.
  settled = found.settled;
  std::vector<size_t> out;
  for (size_t i = 0; i < found.positions.size(); ++i) {
    // The offset counts groups, not documents. With k 2 and offset 1, three groups are found and
    // all documents of group 0 are left out.
    if (found.group_of[i] >= options.offset) out.push_back(found.positions[i]);
  }
  return out;
}

// A first guess of how deep in a ranking of n the groups lie: four times the
// documents kept (at least 256), or the whole ranking.
size_t FirstGroupDepth(size_t n, size_t k, const SearchOptions& options) {
  const size_t wanted = options.depth(k);
  if (wanted == 0) return std::min<size_t>(n, 256);
  // The tests divide rather than multiply, so the product is formed only when it is at most n and
  // cannot overflow. With n 100000, 100 groups and 5 documents each, the guess is 4 * 100 * 5 =
  // 2000.
  const size_t guess = wanted > n / 4 || options.per_group > n / (4 * wanted) ? n : 4 * wanted * options.per_group;
  // The floor of 256 still yields to n: a ranking of 100 documents is taken whole.
  return std::min(n, std::max<size_t>(256, guess));
}

// A vector search grouped: exact over every document, so the ranking is
// walked deeper and deeper until its prefix settles the groups (or it ends).
VectorHits GroupedVector(const VectorStore& store, const std::vector<float>& query, size_t k,
                         const SearchOptions& options, std::vector<size_t>* ranks) {
  const size_t n = store.size();
  const std::shared_ptr<const FieldColumn> column = store.field_column(options.group_by);
  // Without documents, groups asked for or a column for the field, there is nothing to group.
  if (k == 0 || n == 0 || !column) return {};
  size_t depth = FirstGroupDepth(n, k, options);
  for (;;) {
    // Each round ranks from the top again at a greater depth; nothing is carried over from the
    // shallower one.
    VectorHits hits = store.search(query.data(), depth, options.restriction());
    const size_t ranked = hits.size();
    // Only the minimum score is applied, with offset 0, because the offset counts groups here and
    // GroupPositions takes care of it.
    cut_ranking(hits, options.vector_minimum(), 0, [](const auto& h) { return h.first; });
    std::vector<size_t> slots;
    slots.reserve(hits.size());
    for (const auto& hit : hits) slots.push_back(hit.second);
    bool settled = false;
    const std::vector<size_t> positions = GroupPositions(slots, *column, k, options, settled);
    // The ranking ended (at the store's size, the filter's or minScore's) or the prefix settles it.
    if (settled || ranked < depth || hits.size() < ranked || depth == n) {
      VectorHits out;
      out.reserve(positions.size());
      for (size_t i : positions) {
        out.push_back(hits[i]);
        // A position in hits is the place in the search's own ranking, since nothing was dropped
        // from its front.
        if (ranks != nullptr) ranks->push_back(i);
      }
      return out;
    }
    // With n 100000 and a start of 256 the depths are 256, 2048, 16384 and then n, as 16384
    // exceeds n / 8. Comparing before multiplying avoids overflow and ensures that the loop ends
    // at n.
    depth = depth > n / 8 ? n : depth * 8;
  }
}

// A vector search's results after the offset, picked by maximal marginal
// relevance when asked (relevance: the cosine to the query, so a query not
// scaled has its scores divided by its length). ranks, when given, receives
// each result's place in the search's own ranking.
VectorHits VectorResults(const VectorStore& store, const std::vector<float>& query, size_t k,
                         const SearchOptions& options, std::vector<size_t>* ranks = nullptr) {
  if (options.grouped) return GroupedVector(store, query, k, options, ranks);
  VectorHits hits = store.search(query.data(), std::min(options.ranked(k), store.size()), options.restriction());
  if (!options.mmr) {
    // Taken before the cut, which changes the size that the ranks below depend on.
    const size_t before = hits.size();
    CutVector(hits, options);
    if (ranks != nullptr) {
      // The first result kept stood right after those dropped: with an offset of 2 the ranks are
      // 2, 3, 4 and so on.
      for (size_t i = 0; i < hits.size(); ++i) ranks->push_back(std::min(options.offset, before) + i);
    }
    return hits;
  }
  // The offset waits until the picks are made: it skips picks, not entries of the ranking they are
  // chosen from.
  cut_ranking(hits, options.vector_minimum(), 0, [](const auto& h) { return h.first; });
  double length = 1;
  // A scaled query has length 1 already. Otherwise (3, 4) has length 5, and a score of 2.5 becomes
  // a relevance of 0.5.
  if (!options.normalize) {
    double sum = 0;
    for (float x : query) sum += static_cast<double>(x) * x;
    length = std::sqrt(sum);
  }
  std::vector<double> relevance;
  relevance.reserve(hits.size());
  // A query of zeros has length 0; its results get relevance 0 instead of a division by zero.
  for (const auto& hit : hits) relevance.push_back(length > 0 ? hit.first / length : 0.0);
  const std::vector<size_t> order =
      MmrOrder(store, hits, relevance, options.depth(k), options, [](const auto& h) { return h.second; });
  VectorHits picked;
  // Drops the first picks: with k 2 and offset 1, an order of 0, 4, 2 leaves the hits at 4 and 2,
  // and these numbers are also their ranks.
  for (size_t i = std::min(options.offset, order.size()); i < order.size(); ++i) {
    picked.push_back(hits[order[i]]);
    if (ranks != nullptr) ranks->push_back(order[i]);
  }
  return picked;
}

}  // namespace

// Plans a pure vector search. Like the other plans, it returns false with an exception pending, or
// fills work with a function that owns all it needs.
bool VectorStoreWrapper::PlanVector(const Napi::CallbackInfo& info, SearchWork& work) {
  Napi::Env env = info.Env();
  std::vector<float> query;
  size_t k = 0;
  SearchOptions options;
  if (!args::ReadQuery(env, info[0], "query", dimension_, query) || !args::ReadK(env, info[1], "k", k) ||
      !args::ReadVectorSearchOptions(env, info[2], options)) {
    return false;
  }
  options.prepare(query);
  // Captures copies and a shared pointer to the store, not this or info, because the pool may run
  // it after the JavaScript call has returned.
  work = [store = store_, query = std::move(query), k, options = std::move(options)](SearchHits& hits) {
    hits.kind = SearchHits::Kind::Vector;
    hits.with_embedding = options.embedding;
    hits.vector = VectorResults(*store, query, k, options);
  };
  return true;
}

// Plans one vector search per query, all with the same k and options.
bool VectorStoreWrapper::PlanVectorBatch(const Napi::CallbackInfo& info, SearchWork& work) {
  Napi::Env env = info.Env();
  std::vector<std::vector<float>> queries;
  size_t k = 0;
  SearchOptions options;
  if (!args::ReadQueries(env, info[0], dimension_, queries) || !args::ReadK(env, info[1], "k", k) ||
      (info.Length() > 2 && !args::ReadOptions(env, info[2], "searchVectorBatch",
                                               args::OPTION_NORMALIZE | args::OPTION_FILTER | args::OPTION_EMBEDDING |
                                                   args::OPTION_MIN_SCORE | args::OPTION_OFFSET,
                                               options))) {
    return false;
  }
  // Queries are laid end to end, as the batch search takes one block: [1,2] and [3,4] become 1, 2,
  // 3, 4. Each one is prepared before it is copied.
  std::vector<float> packed;
  packed.reserve(queries.size() * dimension_);
  for (std::vector<float>& q : queries) {
    options.prepare(q);
    packed.insert(packed.end(), q.begin(), q.end());
  }
  work = [store = store_, packed = std::move(packed), count = queries.size(), k,
          options = std::move(options)](SearchHits& hits) {
    hits.kind = SearchHits::Kind::Batch;
    hits.with_embedding = options.embedding;
    hits.batch =
        store->search_batch(packed.data(), count, std::min(options.depth(k), store->size()), options.restriction());
    // Minimum score and offset apply to each query's list on its own, so the lists may end up with
    // different lengths.
    for (VectorHits& list : hits.batch) CutVector(list, options);
  };
  return true;
}

namespace {

// The slots of scored hits, for their matched terms; with keyword_part, a
// hybrid result whose score counted no keyword gets a slot no posting holds,
// and so no term.
std::vector<size_t> SlotsOf(const ScoredHits& hits, const std::vector<uint8_t>* keyword_part = nullptr) {
  // One slot per hit, even for those without a keyword part, so that the terms found line up with
  // the hits by index.
  std::vector<size_t> slots;
  slots.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i)
    slots.push_back(keyword_part == nullptr || (*keyword_part)[i] ? hits[i].first : SIZE_MAX);
  return slots;
}

// Keeps the scored hits at `positions`, in that order, with their places when there are any.
void KeepPositions(SearchHits& hits, const std::vector<size_t>& positions) {
  // Built as new lists because positions may reorder the hits as well as drop some.
  ScoredHits picked;
  std::vector<SidePlaces> places;
  picked.reserve(positions.size());
  for (size_t i : positions) {
    picked.push_back(hits.scored[i]);
    // An empty places list stays empty, which tells later steps that none were recorded.
    if (!hits.places.empty()) places.push_back(hits.places[i]);
  }
  hits.scored = std::move(picked);
  hits.places = std::move(places);
}

// The hybrid search `request` asks for, its first k + offset picked by maximal marginal relevance when
// asked, cut to those after the offset.
void HybridSearch(const VectorStore& store, const std::vector<float>& query, const std::vector<std::string>& terms,
                  const HybridRequest& request, size_t k, const SearchOptions& options, SearchHits& hits) {
  hits.kind = SearchHits::Kind::Scored;
  hits.with_embedding = options.embedding;
  // Matched terms need the places as well: they tell which results the keyword side contributed
  // to.
  const bool placed = options.terms || options.explain;
  if (options.grouped) {
    // Exact over every document: both sides ranked whole and fused, the
    // fused ranking cut deeper and deeper until its prefix settles the groups.
    const size_t n = store.size();
    const std::shared_ptr<const FieldColumn> column = store.field_column(options.group_by);
    HybridRequest whole = request;
    // Lets both sides rank every document. Only k grows from round to round, so the rounds cut the
    // same fused ranking at different depths.
    whole.candidates = n;
    size_t depth = FirstGroupDepth(n, k, options);
    std::vector<size_t> positions;
    for (;;) {
      whole.k = depth;
      hits.scored =
          store.search_hybrid(query.data(), terms, whole, options.restriction(), placed ? &hits.places : nullptr);
      std::vector<size_t> slots;
      slots.reserve(hits.scored.size());
      for (const auto& hit : hits.scored) slots.push_back(hit.first);
      bool settled = false;
      // Without a column or with k 0, positions stays empty and KeepPositions below removes all
      // hits.
      if (column && k != 0) positions = GroupPositions(slots, *column, k, options, settled);
      // Ends when the groups are settled, when fewer hits came back than asked for, or when the
      // whole store has been ranked.
      if (settled || !column || k == 0 || hits.scored.size() < depth || depth >= n) break;
      depth = depth > n / 8 ? n : depth * 8;
    }
    KeepPositions(hits, positions);
  } else {
    hits.scored =
        store.search_hybrid(query.data(), terms, request, options.restriction(), placed ? &hits.places : nullptr);
  }
  if (options.mmr) {
    // Relevance: the min-max of the pool's fused scores; the picks keep their places.
    std::vector<double> scores;
    scores.reserve(hits.scored.size());
    for (const auto& hit : hits.scored) scores.push_back(hit.second);
    // Picks k plus the offset, so that CutHybrid can still drop the first ones below.
    const std::vector<size_t> order = MmrOrder(store, hits.scored, minmax_relevance(scores), options.depth(k), options,
                                               [](const auto& h) { return h.first; });
    KeepPositions(hits, order);
  }
  // Grouped results have already lost their offset in whole groups; cutting again would take away
  // documents that belong to the answer.
  if (!options.grouped) CutHybrid(hits, options.offset);
  hits.with_terms = options.terms;
  if (hits.with_terms) {
    // Computed from the places after all reordering and cutting, so it matches the final hits one
    // to one.
    const std::vector<uint8_t> keyword_part = keyword_parts(hits.places, request.keyword_weight);
    hits.terms = store.matched_terms(terms, SlotsOf(hits.scored, &keyword_part));
  }
  hits.with_places = options.explain;
  // They may have been recorded just to find the matched terms; results carry them only when
  // explain was asked for.
  if (!hits.with_places) hits.places.clear();
}

}  // namespace

// Plans the combined search: a hybrid one when there is text, otherwise a vector search that still
// honours the terms and explain options.
bool VectorStoreWrapper::PlanSearch(const Napi::CallbackInfo& info, SearchWork& work) {
  Napi::Env env = info.Env();
  std::vector<float> query;
  size_t k = 0;
  std::string text;
  SearchOptions options;
  if (!args::ReadQuery(env, info[0], "query", dimension_, query) || !args::ReadK(env, info[1], "k", k) ||
      !args::ReadSearchArguments(info, text, options)) {
    return false;
  }
  // Capped on the JavaScript thread while planning, so that the candidates check below sees the k
  // that will be used.
  k = std::min(k, store_->size());
  options.prepare(query);
  if (text.empty()) {
    // No text, no query terms: with terms asked, every result holds none.
    work = [store = store_, query = std::move(query), k, options = std::move(options)](SearchHits& hits) {
      hits.kind = SearchHits::Kind::Vector;
      hits.with_embedding = options.embedding;
      std::vector<size_t> ranks;
      hits.vector = VectorResults(*store, query, k, options, &ranks);
      hits.with_terms = options.terms;
      // Result i owns the terms from offsets[i] up to offsets[i + 1]. Three results therefore need
      // four zeros, which gives each an empty range.
      if (hits.with_terms) hits.terms.offsets.assign(hits.vector.size() + 1, 0);
      // Where a vector search's results stood: on the vector side alone.
      hits.with_places = options.explain;
      if (hits.with_places) {
        // VectorResults filled ranks alongside the results, so index i means the same result in
        // both. The keyword side of p keeps its defaults.
        for (size_t i = 0; i < hits.vector.size(); ++i) {
          SidePlaces p;
          p.vector_rank = static_cast<uint32_t>(ranks[i]);
          p.vector_score = hits.vector[i].first;
          hits.places.push_back(p);
        }
      }
    };
    return true;
  }
  // Concerns hybrid searches only, so the branch without text returns before it.
  if (!args::CheckCandidates(env, options, k)) return false;
  work = [store = store_, query = std::move(query), text = std::move(text), k,
          options = std::move(options)](SearchHits& hits) {
    // Analysed here: on the pool for the Promise form.
    const std::vector<std::string> terms = store->query_terms(text);
    HybridSearch(*store, query, terms, options.hybrid(0.5, 0.5, k), k, options, hits);
  };
  return true;
}

// Plans a keyword search. k may be left out here, which has_k records.
bool VectorStoreWrapper::PlanBM25(const Napi::CallbackInfo& info, SearchWork& work) {
  Napi::Env env = info.Env();
  args::QueryWords words;
  size_t k = 0;
  bool has_k = false;
  SearchOptions options;
  if (!args::ReadTerms(env, info[0], words) || !args::ReadKeywordSearchArguments(info, k, has_k, options)) {
    return false;
  }
  work = [store = store_, words = std::move(words), k, has_k, options = std::move(options)](SearchHits& hits) {
    const std::vector<std::string> terms = words.terms(*store);
    hits.kind = SearchHits::Kind::Scored;
    hits.with_embedding = options.embedding;
    // Without a k every match is ranked. With one, k plus the offset are asked for, since the
    // offset is only cut off afterwards.
    hits.scored =
        store->search_bm25(terms, has_k ? std::min(options.depth(k), store->size()) : SIZE_MAX, options.restriction());
    cut_ranking(hits.scored, options.min_score, options.offset, [](const auto& h) { return h.second; });
    hits.with_terms = options.terms;
    if (hits.with_terms) hits.terms = store->matched_terms(terms, SlotsOf(hits.scored));
  };
  return true;
}

// Plans a hybrid search with weights given by the caller; from there on it runs the same
// HybridSearch as PlanSearch does for a text.
bool VectorStoreWrapper::PlanHybrid(const Napi::CallbackInfo& info, SearchWork& work) {
  Napi::Env env = info.Env();
  std::vector<float> query;
  std::string text;
  size_t k = 0;
  // Equal halves unless the arguments say otherwise.
  double vector_weight = 0.5, keyword_weight = 0.5;
  SearchOptions options;
  if (!args::ReadQuery(env, info[0], "query", dimension_, query) || !args::ReadString(env, info[1], "text", text) ||
      !args::ReadK(env, info[2], "k", k) ||
      !args::ReadHybridSearchArguments(info, vector_weight, keyword_weight, options)) {
    return false;
  }
  k = std::min(k, store_->size());
  if (!args::CheckCandidates(env, options, k)) return false;
  options.prepare(query);
  work = [store = store_, query = std::move(query), text = std::move(text), vector_weight, keyword_weight, k,
          options = std::move(options)](SearchHits& hits) {
    const std::vector<std::string> terms = store->query_terms(text);
    HybridSearch(*store, query, terms, options.hybrid(vector_weight, keyword_weight, k), k, options, hits);
  };
  return true;
}

// Makes results from up to but not including to and appends them to the array into. The queue
// calls it slice by slice, SearchNow once for everything. False means that the results could not
// be made.
bool VectorStoreWrapper::BuildResults(Napi::Env env, const SearchHits& hits, size_t from, size_t to, napi_value into) {
  // Made with the first results and kept for the later searches of this object.
  if (!results_) results_ = std::make_unique<ResultFactory>(Env(), store_);
  Napi::Function build = AppendResult(env);
  // Both single-list kinds let the factory append to into; they differ only in which of its
  // methods knows the pair layout.
  if (hits.kind != SearchHits::Kind::Batch) {
    ResultSlice slice;
    slice.from = from;
    slice.to = to;
    slice.into = into;
    slice.terms = hits.with_terms ? &hits.terms : nullptr;
    slice.with_embedding = hits.with_embedding;
    slice.places = hits.with_places ? &hits.places : nullptr;
    Napi::Value out = hits.kind == SearchHits::Kind::Vector ? results_->vector_results(env, build, hits.vector, slice)
                                                            : results_->scored_results(env, build, hits.scored, slice);
    return !out.IsEmpty() && !out.IsUndefined() && !env.IsExceptionPending();
  }
  // A batch: one result list per query.
  uint32_t at = 0;
  // Earlier slices have already filled the front of the array, so writing goes on at its current
  // length: at 256 when the first 256 lists are in.
  if (napi_get_array_length(env, into, &at) != napi_ok) return false;
  for (size_t q = from; q < to; ++q, ++at) {
    // Frees the handles of each list as soon as it is stored in into; without it they would pile
    // up over a large batch.
    Napi::HandleScope scope(env);
    // A slice without bounds or target: the factory makes one whole array for this query.
    ResultSlice whole;
    whole.with_embedding = hits.with_embedding;
    Napi::Value list = results_->vector_results(env, build, hits.batch[q], whole);
    if (env.IsExceptionPending() || list.IsUndefined()) return false;
    if (napi_set_element(env, into, at, list) != napi_ok) {
      // A bare Node-API failure need not raise an exception, and callers expect one to be pending
      // on false.
      args::ThrowResult(env, MEMORY_ALLOCATION_FAILED, "Out of memory");
      return false;
    }
  }
  return true;
}

// Until its Promise settles, a load is in progress even when its threads have
// finalized the store: searches answer [] and isFinalized false meanwhile, so
// what JavaScript sees does not depend on when those threads end.
void VectorStoreWrapper::EmptyWhileLoading(SearchHits& hits) const {
  if (!loading_) return;
  hits.vector.clear();
  hits.scored.clear();
  // The lists are emptied but not removed, so a batch of three queries still answers with three
  // empty lists.
  for (VectorHits& list : hits.batch) list.clear();
  hits.terms = MatchedTerms();
  hits.places.clear();
}

// True means an exception is pending. Searches and filters need the index that finalize() builds,
// so a store with documents must be finalized first.
bool VectorStoreWrapper::RefuseUnfinalized(Napi::Env env) const {
  // A load in progress is handled by the callers, and an empty store has nothing to finalize: both
  // pass.
  if (loading_ || store_->is_finalized() || store_->size() == 0) return false;
  args::ThrowResult(env, STORE_NOT_FINALIZED,
                    std::string(error_message(STORE_NOT_FINALIZED)) +
                        ": call finalize() once the documents are added (upsert and remove still work after it)");
  return true;
}

// Runs a planned search to its end on the JavaScript thread.
Napi::Value VectorStoreWrapper::SearchNow(const Napi::CallbackInfo& info, Plan plan) {
  Napi::Env env = info.Env();
  SearchWork work;
  // The plan comes first, so a bad argument is reported even when the store is not finalized.
  if (!(this->*plan)(info, work) || RefuseUnfinalized(env)) return env.Undefined();
  SearchHits hits;
  work(hits);
  EmptyWhileLoading(hits);
  // Like count, a search with a filter may build columns on first use.
  ReportMemory(env);
  Napi::Array out = Napi::Array::New(env);
  if (!BuildResults(env, hits, 0, hits.count(), out)) return env.Undefined();
  return out;
}

// Starts a planned search on the pool and returns its Promise. The plan itself still runs here,
// because it reads JavaScript values.
Napi::Value VectorStoreWrapper::SearchLater(const Napi::CallbackInfo& info, Plan plan) {
  Napi::Env env = info.Env();
  SearchWork work;
  if (!(this->*plan)(info, work) || RefuseUnfinalized(env)) return Rejected(env);
  // During a load the store takes no other thread; the search answers as the
  // synchronous one would.
  if (loading_) {
    SearchHits hits;
    work(hits);
    EmptyWhileLoading(hits);
    Napi::Array out = Napi::Array::New(env);
    // An exception raised while making results becomes the rejection, as it would on the queue's
    // path.
    if (!BuildResults(env, hits, 0, hits.count(), out)) return Rejected(env);
    Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
    deferred.Resolve(out);
    return deferred.Promise();
  }
  // Both callbacks hold a bare this; the JavaScript object passed last keeps it valid until the
  // Promise settles.
  return searches_.start(
      env, env.GetInstanceData<args::ModuleData>()->result_queue, std::move(work),
      [this](Napi::Env e, const SearchHits& hits, size_t from, size_t to, napi_value into) {
        return BuildResults(e, hits, from, to, into);
      },
      [this](Napi::Env e) { ReportMemory(e); }, info.This().As<Napi::Object>());
}

// Waits for the native work of all Promise searches of this store and makes their results now, so
// it can block for as long as the slowest takes.
void VectorStoreWrapper::SettleSearches(Napi::Env env) {
  if (!searches_.empty()) searches_.settle_all(env);
}

// This and the nine methods after it differ only in the plan they name and in running it now or
// later; a new search needs a plan and two such lines.
Napi::Value VectorStoreWrapper::Search(const Napi::CallbackInfo& info) {
  return SearchNow(info, &VectorStoreWrapper::PlanSearch);
}
Napi::Value VectorStoreWrapper::SearchVector(const Napi::CallbackInfo& info) {
  return SearchNow(info, &VectorStoreWrapper::PlanVector);
}
Napi::Value VectorStoreWrapper::SearchVectorBatch(const Napi::CallbackInfo& info) {
  return SearchNow(info, &VectorStoreWrapper::PlanVectorBatch);
}
Napi::Value VectorStoreWrapper::SearchBM25(const Napi::CallbackInfo& info) {
  return SearchNow(info, &VectorStoreWrapper::PlanBM25);
}
Napi::Value VectorStoreWrapper::SearchHybrid(const Napi::CallbackInfo& info) {
  return SearchNow(info, &VectorStoreWrapper::PlanHybrid);
}
Napi::Value VectorStoreWrapper::SearchAsync(const Napi::CallbackInfo& info) {
  return SearchLater(info, &VectorStoreWrapper::PlanSearch);
}
Napi::Value VectorStoreWrapper::SearchVectorAsync(const Napi::CallbackInfo& info) {
  return SearchLater(info, &VectorStoreWrapper::PlanVector);
}
Napi::Value VectorStoreWrapper::SearchVectorBatchAsync(const Napi::CallbackInfo& info) {
  return SearchLater(info, &VectorStoreWrapper::PlanVectorBatch);
}
Napi::Value VectorStoreWrapper::SearchBM25Async(const Napi::CallbackInfo& info) {
  return SearchLater(info, &VectorStoreWrapper::PlanBM25);
}
Napi::Value VectorStoreWrapper::SearchHybridAsync(const Napi::CallbackInfo& info) {
  return SearchLater(info, &VectorStoreWrapper::PlanHybrid);
}

// Answered from the wrapper's own copy, which the constructor set.
Napi::Value VectorStoreWrapper::Dimension(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(dimension_));
}

Napi::Value VectorStoreWrapper::Stats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const StoreStats s = store_->stats();
  Napi::Object bytes = Napi::Object::New(env);
  bytes.Set("embeddings", static_cast<double>(s.embedding_bytes));
  bytes.Set("documentTable", static_cast<double>(s.document_bytes));
  bytes.Set("keywordIndex", static_cast<double>(s.keyword_bytes));
  bytes.Set("filterColumns", static_cast<double>(s.filter_column_bytes));
  // Sums the four parts above. Mapped bytes are listed beside the total and not added to it.
  bytes.Set("total",
            static_cast<double>(s.embedding_bytes + s.document_bytes + s.keyword_bytes + s.filter_column_bytes));
  bytes.Set("mapped", static_cast<double>(s.mapped_bytes));
  Napi::Object out = Napi::Object::New(env);
  out.Set("documents", static_cast<double>(s.documents));
  out.Set("removedDocuments", static_cast<double>(s.removed_documents));
  out.Set("terms", static_cast<double>(s.terms));
  out.Set("dimension", static_cast<double>(dimension_));
  out.Set("bytes", bytes);
  return out;
}

// Rewrites what searches read, which is why the gate settles those in flight first.
void VectorStoreWrapper::Normalize(const Napi::CallbackInfo& info) {
  if (!RefuseWhileLoading(info.Env(), "")) store_->normalize_all();
}

void VectorStoreWrapper::FinalizeStore(const Napi::CallbackInfo& info) {
  if (!RefuseWhileLoading(info.Env(), "")) store_->finalize();
}

// A load may finalize the store before its Promise settles; the flag hides that until the settle
// callback has run.
Napi::Value VectorStoreWrapper::IsFinalized(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), !loading_ && store_->is_finalized());
}

// Answers during a load as well, unlike count(), which refuses.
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
  // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
  // while b < 0 || b > 1 would let it through.
  if (!(b >= 0 && b <= 1)) {
    args::ThrowRangeError(env, "b must be between 0 and 1, got " + args::FormatNumber(b));
    return;
  }
  // The gate stands after the last argument, so a bad delta is reported without settling any
  // search.
  if (!args::ReadNonNegative(env, info[2], "delta", delta, false) || RefuseWhileLoading(env, "")) return;
  if (durable_)
    Durable(env, [&] { durable_->set_bm25_parameters(k1, b, delta); });
  else
    store_->set_bm25_parameters(k1, b, delta);
}

}  // namespace hybridstore

static Napi::Object Init(Napi::Env env, Napi::Object exports) {
  return hybridstore::VectorStoreWrapper::Init(env, exports);
}

// Node calls Init for each environment that loads the addon, so a worker thread gets module data
// and a class of its own.
NODE_API_MODULE(vector_store, Init)
