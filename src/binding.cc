#include "binding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "arguments.h"
#include "async_load.h"
#include "batch_search.h"
#include "document_json.h"
#include "filter.h"
#include "loader.h"
#include "search.h"
#include "thread_pool.h"
#include "tokenizer.h"

namespace hybridstore {

namespace {

// More threads than this is a mistake, not a machine.
constexpr double MAX_THREADS = 1024;
const char* const LOAD_IN_PROGRESS = "A load is in progress on this store";
const char* const ADD_ERROR = "Document add error: ";

void ThrowIfNonePending(Napi::Env env, const std::string& message) {
  if (!env.IsExceptionPending()) Napi::Error::New(env, message).ThrowAsJavaScriptException();
}

// No C++ exception may unwind into Node-API: it would end the process.
template <class F>
auto Guard(Napi::Env env, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ThrowIfNonePending(env, "Out of memory");
  } catch (const std::exception& e) {
    ThrowIfNonePending(env, std::string("Internal error: ") + e.what());
  } catch (...) {
    ThrowIfNonePending(env, "Internal error");
  }
  if constexpr (!std::is_void_v<decltype(body())>) return env.Undefined();
}

#define RETURN_IF_PENDING(env, ...) \
  do { \
    if ((env).IsExceptionPending()) return __VA_ARGS__; \
  } while (0)

std::vector<std::string> QueryTokens(const std::string& text) {
  std::vector<std::string> tokens;
  SimpleTokenizer::for_each_token(text, [&tokens](std::string_view t) {
    std::string term(t);
    SimpleTokenizer::to_lower_ascii(term);
    if (!term.empty()) tokens.push_back(std::move(term));
  });
  return tokens;
}

// A document's own string property; TypeErrors name it.
bool ReadDocumentString(Napi::Env env, Napi::Object document, const char* name, std::string& out) {
  Napi::Value value;
  if (!args::Get(env, document, name, value)) return false;
  if (value.IsUndefined()) {
    args::ThrowTypeError(env, std::string(ADD_ERROR) + "missing string property '" + name + "'");
    return false;
  }
  if (!value.IsString()) {
    args::ThrowTypeError(env, std::string(ADD_ERROR) + "property '" + name + "' must be a string, got " +
                                  args::Describe(value));
    return false;
  }
  out = value.As<Napi::String>().Utf8Value();
  return !env.IsExceptionPending();
}

// metadata.embedding as float32 values, each exactly the float32 of the number given.
bool ReadEmbedding(Napi::Env env, Napi::Value embedding, std::vector<float>& out) {
  const std::string field = "'metadata.embedding'";
  if (embedding.IsUndefined()) {
    args::ThrowTypeError(env, std::string(ADD_ERROR) + "missing property " + field +
                                  " (an array of numbers or a Float32Array)");
    return false;
  }
  if (embedding.IsTypedArray() && embedding.As<Napi::TypedArray>().TypedArrayType() == napi_float32_array) {
    Napi::Float32Array a = embedding.As<Napi::Float32Array>();
    out.assign(a.Data(), a.Data() + a.ElementLength());
  } else if (embedding.IsArray()) {
    // The length is read again for each element: a getter may change it.
    for (uint32_t i = 0;; ++i) {
      uint32_t length = 0;
      if (!args::Length(env, embedding, length)) return false;
      if (i >= length) break;
      Napi::Value element;
      if (!args::GetElement(env, embedding, i, element)) return false;
      if (!element.IsNumber()) {
        args::ThrowTypeError(env, std::string(ADD_ERROR) + "'metadata.embedding[" + std::to_string(i) +
                                      "]' must be a number, got " + args::Describe(element));
        return false;
      }
      out.push_back(static_cast<float>(element.As<Napi::Number>().DoubleValue()));
      if (!std::isfinite(out.back())) {
        args::ThrowRangeError(
            env, std::string(ADD_ERROR) + "'metadata.embedding[" + std::to_string(i) +
                     "]' is not finite as a float32: " + args::FormatNumber(element.As<Napi::Number>().DoubleValue()));
        return false;
      }
    }
  } else {
    args::ThrowTypeError(env, std::string(ADD_ERROR) + field + " must be an array of numbers or a Float32Array, got " +
                                  args::Describe(embedding));
    return false;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (!std::isfinite(out[i])) {
      args::ThrowRangeError(env, std::string(ADD_ERROR) + "'metadata.embedding[" + std::to_string(i) +
                                     "]' is not finite as a float32: " + args::FormatNumber(out[i]));
      return false;
    }
  }
  return true;
}

// ---- Search options: { normalize, filter, candidates } as the last argument.

enum OptionKey : unsigned { OPTION_NORMALIZE = 1, OPTION_FILTER = 2, OPTION_CANDIDATES = 4 };

// A plain object, as options and filters are; not an array or a typed array.
bool IsPlainObject(Napi::Value v) {
  return v.IsObject() && !v.IsArray() && !v.IsTypedArray() && !v.IsFunction() && !v.IsArrayBuffer();
}

// The own enumerable string keys of an object.
bool OwnKeys(Napi::Env env, Napi::Object object, std::vector<std::string>& keys) {
  napi_value names = nullptr;
  if (napi_get_all_property_names(env, object, napi_key_own_only,
                                  static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                                  napi_key_numbers_to_strings, &names) != napi_ok) {
    ThrowIfNonePending(env, "cannot list the object's properties");
    return false;
  }
  Napi::Array array(env, names);
  const uint32_t length = array.Length();
  RETURN_IF_PENDING(env, false);
  keys.clear();
  for (uint32_t i = 0; i < length; ++i) {
    Napi::Value key = array.Get(i);
    RETURN_IF_PENDING(env, false);
    keys.push_back(key.As<Napi::String>().Utf8Value());
    RETURN_IF_PENDING(env, false);
  }
  return true;
}

bool Fail(Napi::Env env, const std::string& message) {
  Napi::Error::New(env, message).ThrowAsJavaScriptException();
  return false;
}
bool FailType(Napi::Env env, const std::string& message) {
  Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
  return false;
}
bool FailRange(Napi::Env env, const std::string& message) {
  Napi::RangeError::New(env, message).ThrowAsJavaScriptException();
  return false;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Deeper filters are refused rather than walked: evaluation recurses too.
constexpr int MAX_FILTER_DEPTH = 32;

bool ReadFilterValue(Napi::Env env, Napi::Value v, FilterValue& out) {
  if (v.IsString()) {
    out = FilterValue::of_string(v.As<Napi::String>().Utf8Value());
  } else if (v.IsNumber()) {
    out = FilterValue::of_number(v.As<Napi::Number>().DoubleValue());
  } else if (v.IsBoolean()) {
    out = FilterValue::of_boolean(v.As<Napi::Boolean>().Value());
  } else {
    return false;
  }
  return !env.IsExceptionPending();
}

// { $op: operand, ... } on one field; several operators mean all of them.
bool ReadOperators(Napi::Env env, const std::string& field, Napi::Object ops, std::vector<Filter>& out) {
  std::vector<std::string> keys;
  if (!OwnKeys(env, ops, keys)) return false;
  if (keys.empty()) return Fail(env, "Filter on " + Quoted(field) + " has no operator");
  for (const std::string& name : keys) {
    FilterOp op;
    if (!filter_op_from_name(name, op)) {
      return Fail(env, "Unknown filter operator " + Quoted(name) + " on " + Quoted(field) +
                           (name.empty() || name[0] != '$' ? " (filters apply to top-level metadata properties)" : ""));
    }
    Napi::Value operand = ops.Get(name);
    RETURN_IF_PENDING(env, false);
    std::vector<FilterValue> operands;
    const std::string what = std::string("Filter operand of ") + name + " on " + Quoted(field);
    if (op == FilterOp::In || op == FilterOp::Nin) {
      if (!operand.IsArray()) return FailType(env, what + " must be an array of strings, numbers or booleans");
      Napi::Array list = operand.As<Napi::Array>();
      const uint32_t length = list.Length();
      RETURN_IF_PENDING(env, false);
      for (uint32_t i = 0; i < length; ++i) {
        Napi::Value element = list.Get(i);
        RETURN_IF_PENDING(env, false);
        FilterValue value;
        if (!ReadFilterValue(env, element, value)) {
          RETURN_IF_PENDING(env, false);
          return FailType(env, what + " must be an array of strings, numbers or booleans");
        }
        operands.push_back(std::move(value));
      }
    } else {
      FilterValue value;
      const bool range = op != FilterOp::Eq && op != FilterOp::Ne;
      if (!ReadFilterValue(env, operand, value) || (range && value.type == FilterValue::Type::Boolean)) {
        RETURN_IF_PENDING(env, false);
        return FailType(env, what + (range ? " must be a number or a string" : " must be a string, number or boolean"));
      }
      operands.push_back(std::move(value));
    }
    out.push_back(Filter::condition(field, op, std::move(operands)));
  }
  return true;
}

// A JavaScript filter object as a native filter tree.
bool ReadFilter(Napi::Env env, Napi::Value value, int depth, Filter& out) {
  if (depth > MAX_FILTER_DEPTH) return Fail(env, "Filter is nested more than 32 levels deep");
  if (!IsPlainObject(value)) return FailType(env, "A filter must be an object");
  Napi::Object object = value.As<Napi::Object>();
  std::vector<std::string> keys;
  if (!OwnKeys(env, object, keys)) return false;
  std::vector<Filter> parts;
  for (const std::string& key : keys) {
    Napi::Value v = object.Get(key);
    RETURN_IF_PENDING(env, false);
    if (key == "$and" || key == "$or") {
      if (!v.IsArray()) return FailType(env, key + " must be an array of filter objects");
      Napi::Array list = v.As<Napi::Array>();
      const uint32_t length = list.Length();
      RETURN_IF_PENDING(env, false);
      std::vector<Filter> children(length);
      for (uint32_t i = 0; i < length; ++i) {
        Napi::Value element = list.Get(i);
        RETURN_IF_PENDING(env, false);
        if (!IsPlainObject(element)) return FailType(env, key + " must be an array of filter objects");
        if (!ReadFilter(env, element, depth + 1, children[i])) return false;
      }
      parts.push_back(key == "$and" ? Filter::all(std::move(children)) : Filter::any(std::move(children)));
    } else if (!key.empty() && key[0] == '$') {
      return Fail(env, "Unknown filter operator " + Quoted(key));
    } else if (IsPlainObject(v)) {
      if (!ReadOperators(env, key, v.As<Napi::Object>(), parts)) return false;
    } else {
      FilterValue equal;
      if (!ReadFilterValue(env, v, equal)) {
        RETURN_IF_PENDING(env, false);
        return FailType(env, "Filter value of " + Quoted(key) +
                                 " must be a string, number, boolean or an object of operators");
      }
      parts.push_back(Filter::equals(key, std::move(equal)));
    }
  }
  out = parts.size() == 1 ? std::move(parts.front()) : Filter::all(std::move(parts));
  return true;
}

// Reads the options object of `method`; undefined is no options, and so is an
// option whose value is undefined.
bool ReadOptions(Napi::Env env, Napi::Value value, const char* method, unsigned allowed, SearchOptions& out) {
  if (value.IsUndefined()) return true;
  if (!IsPlainObject(value)) return FailType(env, std::string(method) + ": options must be an object");
  Napi::Object object = value.As<Napi::Object>();
  std::vector<std::string> keys;
  if (!OwnKeys(env, object, keys)) return false;
  for (const std::string& key : keys) {
    const unsigned which = key == "normalize"    ? unsigned{OPTION_NORMALIZE}
                           : key == "filter"     ? OPTION_FILTER
                           : key == "candidates" ? OPTION_CANDIDATES
                                                 : 0u;
    if ((which & allowed) == 0) return Fail(env, std::string(method) + " has no option " + Quoted(key));
    Napi::Value v = object.Get(key);
    RETURN_IF_PENDING(env, false);
    if (v.IsUndefined()) continue;
    if (which == OPTION_NORMALIZE) {
      if (!v.IsBoolean()) return FailType(env, "options.normalize must be a boolean");
      out.normalize = v.As<Napi::Boolean>().Value();
    } else if (which == OPTION_FILTER) {
      if (!IsPlainObject(v)) return FailType(env, "options.filter must be an object");
      if (!ReadFilter(env, v, 0, out.filter)) return false;
      out.has_filter = true;
    } else {
      if (!v.IsNumber()) return FailType(env, "options.candidates must be a number");
      const double c = v.As<Napi::Number>().DoubleValue();
      if (!(c >= 1) || c != std::floor(c))
        return FailRange(env, "options.candidates must be a whole number of at least 1");
      out.candidates = c >= 1e15 ? size_t{1000000000000000} : static_cast<size_t>(c);
    }
  }
  return true;
}

bool CheckCandidates(Napi::Env env, const SearchOptions& options, size_t k) {
  if (options.candidates != 0 && options.candidates < k) {
    return FailRange(env, "options.candidates (" + std::to_string(options.candidates) + ") must be at least k (" +
                              std::to_string(k) + ")");
  }
  return true;
}

// Every member of the metadata but its "embedding", as JSON.stringify writes
// them (toJSON and all), without the braces; empty when there is none. The
// embedding is dropped from the object that stringify actually writes, which
// is toJSON's result when there is one.
const char* const OTHER_MEMBERS_SOURCE = R"((function (metadata) {
  let top;
  let seen = false;
  const text = JSON.stringify(metadata, function (key, value) {
    if (!seen) {
      seen = true;
      top = value;
      return value;
    }
    return this === top && key === 'embedding' ? undefined : value;
  });
  return typeof text === 'string' && text.length > 2 && text[0] === '{' ? text.slice(1, -1) : '';
}))";

struct InstanceData {
  Napi::FunctionReference other_members;
  Napi::FunctionReference append_result;
};

bool OtherMetadataJson(Napi::Env env, Napi::Value metadata, std::string& out) {
  out.clear();
  InstanceData* data = env.GetInstanceData<InstanceData>();
  if (data == nullptr || data->other_members.IsEmpty()) {
    ThrowIfNonePending(env, "Internal error: module not initialised");
    return false;
  }
  Napi::Value text;
  napi_value argv[1] = {metadata};
  if (!args::Call(env, data->other_members.Value(), 1, argv, text)) return false;
  out = text.As<Napi::String>().Utf8Value();
  return !env.IsExceptionPending();
}

Napi::Function AppendResult(Napi::Env env) { return env.GetInstanceData<InstanceData>()->append_result.Value(); }

LoadMode ModeOf(const std::string& name, bool& known) {
  known = true;
  if (name == "adaptive") return LoadMode::Adaptive;
  if (name == "mmap") return LoadMode::MMap;
  known = false;
  return LoadMode::Adaptive;
}

}  // namespace

Napi::Object VectorStoreWrapper::Init(Napi::Env env, Napi::Object exports) {
  auto* data = new InstanceData;
  env.SetInstanceData(data);
  Napi::Value compiled = env.RunScript(OTHER_MEMBERS_SOURCE);
  if (env.IsExceptionPending()) return exports;
  data->other_members = Napi::Persistent(compiled.As<Napi::Function>());
  compiled = env.RunScript(ResultFactory::BUILD_SOURCE);
  if (env.IsExceptionPending()) return exports;
  data->append_result = Napi::Persistent(compiled.As<Napi::Function>());

  Napi::Function constructor =
      DefineClass(env, "VectorStore",
                  {
                      InstanceMethod("loadDir", &VectorStoreWrapper::LoadDir, napi_default),
                      InstanceMethod("loadDirMMap", &VectorStoreWrapper::LoadDirMMap, napi_default),
                      InstanceMethod("loadDirAdaptive", &VectorStoreWrapper::LoadDirAdaptive, napi_default),
                      InstanceMethod("addDocument", &VectorStoreWrapper::AddDocument, napi_default),
                      InstanceMethod("search", &VectorStoreWrapper::Search, napi_default),
                      InstanceMethod("searchVector", &VectorStoreWrapper::SearchVector, napi_default),
                      InstanceMethod("searchVectorBatch", &VectorStoreWrapper::SearchVectorBatch, napi_default),
                      InstanceMethod("searchBM25", &VectorStoreWrapper::SearchBM25, napi_default),
                      InstanceMethod("searchHybrid", &VectorStoreWrapper::SearchHybrid, napi_default),
                      InstanceMethod("normalize", &VectorStoreWrapper::Normalize, napi_default),
                      InstanceMethod("finalize", &VectorStoreWrapper::FinalizeStore, napi_default),
                      InstanceMethod("isFinalized", &VectorStoreWrapper::IsFinalized, napi_default),
                      InstanceMethod("size", &VectorStoreWrapper::Size, napi_default),
                      InstanceMethod("setBM25Parameters", &VectorStoreWrapper::SetBM25Parameters, napi_default),
                      InstanceMethod("loadDirAsync", &VectorStoreWrapper::LoadDirAsync, napi_default),
                  });
  if (env.IsExceptionPending()) return exports;
  exports.Set("VectorStore", constructor);
  return exports;
}

// An optional whole-number option of the constructor's options object, within
// [min, max]; throws and returns false otherwise.
static bool ReadCountOption(Napi::Env env, Napi::Object options, const char* name, double min, double max,
                            size_t& out) {
  Napi::Value value = options.Get(name);
  RETURN_IF_PENDING(env, false);
  if (value.IsUndefined()) return true;
  if (!value.IsNumber()) {
    Napi::TypeError::New(env, std::string(name) + " must be a number").ThrowAsJavaScriptException();
    return false;
  }
  const double v = value.As<Napi::Number>().DoubleValue();
  if (!(v >= min && v <= max) || v != static_cast<double>(static_cast<uint64_t>(v))) {
    char message[128];
    std::snprintf(message, sizeof message, "%s must be an integer from %.0f to %.0f", name, min, max);
    Napi::RangeError::New(env, message).ThrowAsJavaScriptException();
    return false;
  }
  out = static_cast<size_t>(v);
  return true;
}

VectorStoreWrapper::VectorStoreWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<VectorStoreWrapper>(info) {
  Napi::Env env = info.Env();
  const uint32_t dim = info[0].As<Napi::Number>().Uint32Value();
  RETURN_IF_PENDING(env);
  dimension = dim;
  size_t capacity = VectorStore::MAX_DOCUMENTS;
  size_t threads = hardware_threads();
  if (info.Length() > 1 && !info[1].IsUndefined()) {
    if (!info[1].IsObject()) {
      Napi::TypeError::New(env, "options must be an object").ThrowAsJavaScriptException();
      return;
    }
    Napi::Object options = info[1].As<Napi::Object>();
    if (!ReadCountOption(env, options, "capacity", 1, static_cast<double>(VectorStore::MAX_CAPACITY), capacity)) return;
    if (!ReadCountOption(env, options, "threads", 1, MAX_THREADS, threads)) return;
  }
  Guard(env, [&] {
    store = std::make_shared<VectorStore>(dimension, capacity, static_cast<unsigned>(threads));
    ReportMemory(env);
  });
}

VectorStoreWrapper::~VectorStoreWrapper() {
  if (reported_bytes != 0) Napi::MemoryManagement::AdjustExternalMemory(Env(), -reported_bytes);
}

void VectorStoreWrapper::ReportMemory(Napi::Env env) {
  if (!store) return;
  const int64_t now = static_cast<int64_t>(store->memory_bytes());
  if (now != reported_bytes) {
    Napi::MemoryManagement::AdjustExternalMemory(env, now - reported_bytes);
    reported_bytes = now;
  }
}

bool VectorStoreWrapper::RefuseWhileLoading(Napi::Env env, const std::string& prefix) {
  if (!loading) return false;
  ThrowIfNonePending(env, prefix + LOAD_IN_PROGRESS);
  return true;
}

ResultFactory& VectorStoreWrapper::Results() {
  if (!results) results = std::make_unique<ResultFactory>(Env(), store);
  return *results;
}

Napi::Value VectorStoreWrapper::VectorResults(Napi::Env env, const std::vector<std::pair<float, size_t>>& hits) {
  return Results().vector_results(env, AppendResult(env), hits);
}

Napi::Value VectorStoreWrapper::ScoredResults(Napi::Env env, const std::vector<std::pair<size_t, double>>& hits) {
  return Results().scored_results(env, AppendResult(env), hits);
}

Napi::Value VectorStoreWrapper::LoadWith(const Napi::CallbackInfo& info, LoadMode mode) {
  Napi::Env env = info.Env();
  return Guard(env, [&]() -> Napi::Value {
    std::string path;
    if (!args::ReadPath(env, info[0], "path", path)) return env.Undefined();
    if (RefuseWhileLoading(env, "")) return env.Undefined();
    LoadReport report;
    std::string error;
    bool ok = false;
    try {
      ok = VectorStoreLoader::load(store.get(), path, mode, &report, ProgressFn(), &error);
    } catch (const LoadFailed& e) {
      error = e.what();
    }
    ReportMemory(env);
    if (!ok) {
      Napi::Error::New(env, error).ThrowAsJavaScriptException();
      return env.Undefined();
    }
    return LoadReportObject(env, report);
  });
}

Napi::Value VectorStoreWrapper::LoadDir(const Napi::CallbackInfo& info) { return LoadWith(info, LoadMode::Adaptive); }
Napi::Value VectorStoreWrapper::LoadDirAdaptive(const Napi::CallbackInfo& info) {
  return LoadWith(info, LoadMode::Adaptive);
}
Napi::Value VectorStoreWrapper::LoadDirMMap(const Napi::CallbackInfo& info) { return LoadWith(info, LoadMode::MMap); }

Napi::Value VectorStoreWrapper::LoadDirAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Every refusal is a rejected Promise, as from any async function.
  auto rejected = [&env]() -> Napi::Value {
    Napi::Value error = env.GetAndClearPendingException().Value();
    Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
    deferred.Reject(error);
    return deferred.Promise();
  };
  return Guard(env, [&]() -> Napi::Value {
    std::string path;
    if (!args::ReadPath(env, info[0], "path", path)) return rejected();
    LoadMode mode = LoadMode::Adaptive;
    Napi::Value on_progress = env.Undefined();
    Napi::Value options = info[1];
    if (args::Given(options)) {
      if (!options.IsObject()) {
        args::ThrowTypeError(env, "options must be an object, got " + args::Describe(options));
        return rejected();
      }
      Napi::Value mode_value;
      if (!args::Get(env, options, "mode", mode_value)) return env.IsExceptionPending() ? rejected() : env.Undefined();
      if (args::Given(mode_value)) {
        std::string name;
        bool known = false;
        if (mode_value.IsString()) mode = ModeOf(mode_value.As<Napi::String>().Utf8Value(), known);
        if (!known) {
          args::ThrowTypeError(env, "options.mode must be 'adaptive' or 'mmap', got " +
                                        (mode_value.IsString() ? "'" + mode_value.As<Napi::String>().Utf8Value() + "'"
                                                               : args::Describe(mode_value)));
          return rejected();
        }
      }
      if (!args::Get(env, options, "onProgress", on_progress)) {
        return env.IsExceptionPending() ? rejected() : env.Undefined();
      }
      if (args::Given(on_progress) && !on_progress.IsFunction()) {
        args::ThrowTypeError(env, "options.onProgress must be a function, got " + args::Describe(on_progress));
        return rejected();
      }
    }
    if (RefuseWhileLoading(env, "")) return rejected();
    loading = true;
    return StartAsyncLoad(env, store, std::move(path), mode, on_progress, info.This().As<Napi::Object>(),
                          [this](Napi::Env e) {
                            loading = false;
                            ReportMemory(e);
                          });
  });
}

void VectorStoreWrapper::AddDocument(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Guard(env, [&] {
    if (RefuseWhileLoading(env, ADD_ERROR)) return;
    Napi::Value arg = info[0];
    if (!arg.IsObject()) {
      args::ThrowTypeError(env, std::string(ADD_ERROR) + "the document must be an object, got " + args::Describe(arg));
      return;
    }
    Napi::Object document = arg.As<Napi::Object>();
    std::string id, text;
    if (!ReadDocumentString(env, document, "id", id)) return;
    if (!ReadDocumentString(env, document, "text", text)) return;
    Napi::Value metadata;
    if (!args::Get(env, document, "metadata", metadata)) return;
    if (!metadata.IsObject()) {
      args::ThrowTypeError(env, std::string(ADD_ERROR) +
                                    (metadata.IsUndefined()
                                         ? std::string("missing object property 'metadata'")
                                         : "property 'metadata' must be an object, got " + args::Describe(metadata)));
      return;
    }
    Napi::Value embedding;
    if (!args::Get(env, metadata, "embedding", embedding)) return;
    std::vector<float> values;
    if (!ReadEmbedding(env, embedding, values)) return;
    std::string others;
    if (!OtherMetadataJson(env, metadata, others)) return;
    const std::string json = compose_document_json(id, text, values, others);

    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(json);
    simdjson::ondemand::document doc;
    if (auto error = parser.iterate(padded).get(doc)) {
      Napi::Error::New(env, std::string("JSON parse error: ") + simdjson::error_message(error))
          .ThrowAsJavaScriptException();
      return;
    }
    const ErrorCode code = store->add_document(doc);
    ReportMemory(env);
    if (code != SUCCESS) {
      std::string message = std::string(ADD_ERROR) + error_message(code);
      if (code == EMBEDDING_DIMENSION_MISMATCH) {
        message += ": expected " + std::to_string(dimension) + ", got " + std::to_string(values.size());
      }
      Napi::Error::New(env, message).ThrowAsJavaScriptException();
    }
  });
}

SlotSet VectorStoreWrapper::Matching(Napi::Env env, const Filter& filter) {
  SlotSet only = store->matching(filter);
  ReportMemory(env);  // the first use of a field keeps its column
  return only;
}

std::vector<std::pair<float, size_t>> VectorStoreWrapper::VectorHits(Napi::Env env, std::vector<float>& query, size_t k,
                                                                     const SearchOptions& options) {
  if (options.normalize) query = normalize_query(query.data(), query.size());
  if (!options.has_filter) return store->search(query.data(), k);
  if (!store->is_finalized()) return {};
  const SlotSet only = Matching(env, options.filter);
  return store->search(query.data(), k, &only);
}

std::vector<std::pair<size_t, double>> VectorStoreWrapper::HybridHits(Napi::Env env, std::vector<float>& query,
                                                                      const std::vector<std::string>& tokens,
                                                                      double vector_weight, double bm25_weight,
                                                                      size_t k, const SearchOptions& options) {
  if (options.normalize) query = normalize_query(query.data(), query.size());
  SlotSet only;
  if (options.has_filter) {
    if (!store->is_finalized()) return {};
    only = Matching(env, options.filter);
  }
  return store->search_hybrid(query.data(), tokens, vector_weight, bm25_weight, k, options.has_filter ? &only : nullptr,
                              options.candidates);
}

Napi::Value VectorStoreWrapper::SearchVector(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return Guard(env, [&]() -> Napi::Value {
    std::vector<float> query;
    size_t k = 0;
    if (!args::ReadQuery(env, info[0], "query", dimension, query) || !args::ReadK(env, info[1], "k", k)) {
      return env.Undefined();
    }
    SearchOptions options;
    if (info[2].IsBoolean()) {
      options.normalize = info[2].As<Napi::Boolean>().Value();
    } else if (args::Given(info[2]) && !IsPlainObject(info[2])) {
      FailType(env, "searchVector: the third argument must be a boolean (normalize) or an options object, got " +
                        args::Describe(info[2]));
      return env.Undefined();
    } else if (!ReadOptions(env, info[2], "searchVector", OPTION_NORMALIZE | OPTION_FILTER, options)) {
      return env.Undefined();
    }
    k = std::min(k, store->size());
    const auto hits = VectorHits(env, query, k, options);
    RETURN_IF_PENDING(env, env.Undefined());
    return VectorResults(env, hits);
  });
}

Napi::Value VectorStoreWrapper::SearchVectorBatch(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return Guard(env, [&]() -> Napi::Value {
    // Every query as searchVector reads it, normalised over all its values,
    // then cut to the dimension and packed.
    std::vector<float> packed;
    size_t count = 0;
    Napi::Value queries = info[0];
    std::vector<std::vector<float>> each;
    if (queries.IsTypedArray()) {
      std::vector<float> flat;
      if (!args::ReadVector(env, queries, "queries", 0, flat)) return env.Undefined();
      if (dimension == 0 ? !flat.empty() : flat.size() % dimension != 0) {
        FailRange(env, "searchVectorBatch: queries has " + std::to_string(flat.size()) +
                           " values, not a multiple of the store's dimension " + std::to_string(dimension));
        return env.Undefined();
      }
      count = dimension == 0 ? 0 : flat.size() / dimension;
      for (size_t q = 0; q < count; ++q)
        each.emplace_back(flat.begin() + q * dimension, flat.begin() + (q + 1) * dimension);
    } else if (queries.IsArray()) {
      Napi::Array list = queries.As<Napi::Array>();
      const uint32_t length = list.Length();
      RETURN_IF_PENDING(env, env.Undefined());
      count = length;
      each.resize(count);
      for (uint32_t i = 0; i < length; ++i) {
        Napi::Value q = list.Get(i);
        RETURN_IF_PENDING(env, env.Undefined());
        const std::string name = "queries[" + std::to_string(i) + "]";
        if (!args::ReadQuery(env, q, name.c_str(), dimension, each[i])) return env.Undefined();
      }
    } else {
      FailType(env, "searchVectorBatch: queries must be an array of query vectors or one Float32Array");
      return env.Undefined();
    }
    size_t k = 0;
    if (!args::ReadK(env, info[1], "k", k)) return env.Undefined();
    k = std::min(k, store->size());
    SearchOptions options;
    if (info.Length() > 2 &&
        !ReadOptions(env, info[2], "searchVectorBatch", OPTION_NORMALIZE | OPTION_FILTER, options)) {
      return env.Undefined();
    }
    packed.reserve(count * dimension);
    for (std::vector<float>& q : each) {
      if (options.normalize) q = normalize_query(q.data(), q.size());
      packed.insert(packed.end(), q.begin(), q.begin() + static_cast<std::ptrdiff_t>(dimension));
    }
    BatchHits hits(count);
    if (store->is_finalized()) {
      SlotSet only;
      if (options.has_filter) only = Matching(env, options.filter);
      hits = store->search_batch(packed.data(), count, k, options.has_filter ? &only : nullptr);
    }
    Napi::Array out = Napi::Array::New(env, count);
    for (size_t q = 0; q < count; ++q) {
      Napi::HandleScope scope(env);
      Napi::Value list = VectorResults(env, hits[q]);
      RETURN_IF_PENDING(env, env.Undefined());
      if (napi_set_element(env, out, static_cast<uint32_t>(q), list) != napi_ok) {
        ThrowIfNonePending(env, "Out of memory");
        return env.Undefined();
      }
    }
    return out;
  });
}

Napi::Value VectorStoreWrapper::Search(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return Guard(env, [&]() -> Napi::Value {
    std::vector<float> query;
    size_t k = 0;
    if (!args::ReadQuery(env, info[0], "query", dimension, query) || !args::ReadK(env, info[1], "k", k)) {
      return env.Undefined();
    }
    k = std::min(k, store->size());
    // search(query, k, text?, options?): the third may also be the normalize
    // flag or, with no text, the options.
    std::string text;
    SearchOptions options;
    size_t options_at = 3;
    if (info.Length() > 2) {
      Napi::Value third = info[2];
      if (third.IsString()) {
        // An empty text is no text: a vector search.
        text = third.As<Napi::String>().Utf8Value();
        RETURN_IF_PENDING(env, env.Undefined());
      } else if (third.IsBoolean()) {
        options.normalize = third.As<Napi::Boolean>().Value();
      } else if (IsPlainObject(third)) {
        options_at = 2;
      } else if (!third.IsUndefined()) {
        FailType(env, "search: the third argument must be a text, a boolean (normalize) or an options object, got " +
                          args::Describe(third));
        return env.Undefined();
      }
    }
    if (info.Length() > options_at &&
        !ReadOptions(env, info[options_at], "search", OPTION_NORMALIZE | OPTION_FILTER | OPTION_CANDIDATES, options)) {
      return env.Undefined();
    }
    if (text.empty()) {
      const auto hits = VectorHits(env, query, k, options);
      RETURN_IF_PENDING(env, env.Undefined());
      return VectorResults(env, hits);
    }
    if (!CheckCandidates(env, options, k)) return env.Undefined();
    const auto hits = HybridHits(env, query, QueryTokens(text), 0.5, 0.5, k, options);
    RETURN_IF_PENDING(env, env.Undefined());
    ReportMemory(env);  // keyword search may have grown the store's scratch
    return ScoredResults(env, hits);
  });
}

Napi::Value VectorStoreWrapper::SearchBM25(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return Guard(env, [&]() -> Napi::Value {
    std::vector<std::string> tokens;
    Napi::Value query = info[0];
    if (query.IsString()) {
      tokens = QueryTokens(query.As<Napi::String>().Utf8Value());
    } else if (query.IsArray()) {
      Napi::Array terms = query.As<Napi::Array>();
      for (uint32_t i = 0;; ++i) {
        const uint32_t length = terms.Length();
        RETURN_IF_PENDING(env, env.Undefined());
        if (i >= length) break;
        Napi::Value element = terms.Get(i);
        RETURN_IF_PENDING(env, env.Undefined());
        if (!element.IsString()) {
          args::ThrowTypeError(env,
                               "query[" + std::to_string(i) + "] must be a string, got " + args::Describe(element));
          return env.Undefined();
        }
        std::string term = element.As<Napi::String>().Utf8Value();
        RETURN_IF_PENDING(env, env.Undefined());
        SimpleTokenizer::to_lower_ascii(term);
        if (!term.empty()) tokens.push_back(std::move(term));
      }
    }
    // searchBM25(query, k?, options?), or searchBM25(query, options).
    bool has_k = false;
    size_t k = 0;
    size_t options_at = 2;
    if (info.Length() > 1 && IsPlainObject(info[1])) {
      options_at = 1;
    } else if (!args::ReadOptionalK(env, info[1], "k", k, has_k)) {
      return env.Undefined();
    }
    k = std::min(k, store->size());
    SearchOptions options;
    if (info.Length() > options_at && !ReadOptions(env, info[options_at], "searchBM25", OPTION_FILTER, options)) {
      return env.Undefined();
    }
    SlotSet only;
    if (options.has_filter) {
      if (!store->is_finalized()) return Napi::Array::New(env, 0);
      only = Matching(env, options.filter);
    }
    const SlotSet* restrict_to = options.has_filter ? &only : nullptr;
    const auto hits = has_k ? store->search_bm25(tokens, k, restrict_to) : store->search_bm25(tokens, restrict_to);
    ReportMemory(env);  // keyword search may have grown the store's scratch
    return ScoredResults(env, hits);
  });
}

Napi::Value VectorStoreWrapper::SearchHybrid(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return Guard(env, [&]() -> Napi::Value {
    std::vector<float> query;
    std::string text;
    size_t k = 0;
    if (!args::ReadQuery(env, info[0], "query", dimension, query) || !args::ReadString(env, info[1], "text", text) ||
        !args::ReadK(env, info[2], "k", k)) {
      return env.Undefined();
    }
    k = std::min(k, store->size());
    // The weights, then the options; the options may come in place of either weight.
    double weights[2] = {0.5, 0.5};
    size_t options_at = 5;
    for (size_t i = 3; i < 5 && i < info.Length(); ++i) {
      if (IsPlainObject(info[i])) {
        options_at = i;
        break;
      }
      if (!args::ReadNonNegative(env, info[i], i == 3 ? "vectorWeight" : "keywordWeight", weights[i - 3], false)) {
        return env.Undefined();
      }
    }
    SearchOptions options;
    if (info.Length() > options_at &&
        !ReadOptions(env, info[options_at], "searchHybrid", OPTION_FILTER | OPTION_CANDIDATES, options)) {
      return env.Undefined();
    }
    if (!CheckCandidates(env, options, k)) return env.Undefined();
    const auto hits = HybridHits(env, query, QueryTokens(text), weights[0], weights[1], k, options);
    RETURN_IF_PENDING(env, env.Undefined());
    ReportMemory(env);
    return ScoredResults(env, hits);
  });
}

void VectorStoreWrapper::Normalize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Guard(env, [&] {
    if (!RefuseWhileLoading(env, "")) store->normalize_all();
  });
}

void VectorStoreWrapper::FinalizeStore(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Guard(env, [&] {
    if (!RefuseWhileLoading(env, "")) store->finalize();
  });
}

Napi::Value VectorStoreWrapper::IsFinalized(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), store->is_finalized());
}

Napi::Value VectorStoreWrapper::Size(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(store->size()));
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
  store->set_bm25_parameters(k1, b, delta);
}

}  // namespace hybridstore

static Napi::Object Init(Napi::Env env, Napi::Object exports) {
  return hybridstore::VectorStoreWrapper::Init(env, exports);
}

NODE_API_MODULE(vector_store, Init)
