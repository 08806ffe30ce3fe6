#include "binding.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "loader.h"
#include "search.h"
#include "tokenizer.h"

namespace {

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
  do {                              \
    if ((env).IsExceptionPending()) return __VA_ARGS__; \
  } while (0)

// A failed Get yields a value without an environment: check before converting.
bool ReadStringProperty(Napi::Env env, Napi::Object object, const char* name, std::string& out) {
  Napi::Value value = object.Get(name);
  if (env.IsExceptionPending()) return false;
  out = value.As<Napi::String>().Utf8Value();
  return !env.IsExceptionPending();
}

// The query as a native vector; throws and returns false when it is not a
// Float32Array of at least `dimension` values.
bool ReadQuery(Napi::Env env, Napi::Value value, size_t dimension, std::vector<float>& out) {
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  napi_status status = napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  if (status != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return false;
  }
  if (type != napi_float32_array) {
    Napi::TypeError::New(env, "query must be a Float32Array").ThrowAsJavaScriptException();
    return false;
  }
  if (length < dimension) {
    Napi::RangeError::New(env, "query has " + std::to_string(length) + " values but the store's dimension is " +
                                   std::to_string(dimension))
        .ThrowAsJavaScriptException();
    return false;
  }
  const float* values = static_cast<const float*>(data);
  out.assign(values, values + length);
  return true;
}

bool ReadK(Napi::Env env, Napi::Value value, size_t& k) {
  k = static_cast<size_t>(value.As<Napi::Number>().Uint32Value());
  return !env.IsExceptionPending();
}

std::vector<std::string> QueryTokens(const std::string& text) {
  std::vector<std::string> tokens;
  SimpleTokenizer::for_each_token(text, [&tokens](std::string_view t) {
    std::string term(t);
    SimpleTokenizer::to_lower_ascii(term);
    if (!term.empty()) tokens.push_back(std::move(term));
  });
  return tokens;
}

// A JavaScript string of stored bytes. Pure ASCII, the common case, is made as
// Latin-1, which V8 copies without decoding; anything else as UTF-8.
napi_value StoredString(napi_env env, std::string_view bytes) {
  unsigned char high = 0;
  for (unsigned char c : bytes) high |= c;
  napi_value out = nullptr;
  if (high < 0x80) napi_create_string_latin1(env, bytes.data(), bytes.size(), &out);
  else napi_create_string_utf8(env, bytes.data(), bytes.size(), &out);
  return out;
}

// Result objects: four own data properties, set in order, with the keys made once per call.
class ResultMaker {
public:
  explicit ResultMaker(Napi::Env env) : env_(env) {
    const char* names[4] = {"score", "id", "text", "metadata_json"};
    for (int i = 0; i < 4; ++i) napi_create_string_latin1(env, names[i], NAPI_AUTO_LENGTH, &keys_[i]);
  }

  napi_value make(double score, const DocumentEntry& e) const {
    napi_value values[4] = {nullptr, StoredString(env_, e.id), StoredString(env_, e.text),
                            StoredString(env_, e.metadata_json)};
    napi_create_double(env_, score, &values[0]);
    napi_value object = nullptr;
    if (napi_create_object(env_, &object) != napi_ok) return nullptr;
    for (int i = 0; i < 4; ++i) {
      if (values[i] == nullptr || napi_set_property(env_, object, keys_[i], values[i]) != napi_ok) return nullptr;
    }
    return object;
  }

private:
  napi_env env_;
  napi_value keys_[4];
};

template <class Pairs, class ScoreOf, class SlotOf>
Napi::Value MakeResults(Napi::Env env, const VectorStore& store, const Pairs& pairs, ScoreOf score_of,
                        SlotOf slot_of) {
  Napi::Array array = Napi::Array::New(env, pairs.size());
  const ResultMaker maker(env);
  for (size_t i = 0; i < pairs.size(); ++i) {
    // One scope per result keeps the handle count, which every scavenge walks, small.
    Napi::HandleScope scope(env);
    napi_value result = maker.make(score_of(pairs[i]), store.get_entry(slot_of(pairs[i])));
    if (result == nullptr || napi_set_element(env, array, static_cast<uint32_t>(i), result) != napi_ok) {
      ThrowIfNonePending(env, "Out of memory");
      return env.Undefined();
    }
  }
  return array;
}

Napi::Value VectorResults(Napi::Env env, const VectorStore& store, const std::vector<std::pair<float, size_t>>& r) {
  return MakeResults(
      env, store, r, [](const std::pair<float, size_t>& p) { return static_cast<double>(p.first); },
      [](const std::pair<float, size_t>& p) { return p.second; });
}

Napi::Value ScoredResults(Napi::Env env, const VectorStore& store, const std::vector<std::pair<size_t, double>>& r) {
  return MakeResults(
      env, store, r, [](const std::pair<size_t, double>& p) { return p.second; },
      [](const std::pair<size_t, double>& p) { return p.first; });
}

// Every own enumerable property of metadata but "embedding", as JSON.stringify
// writes them, without the surrounding braces; empty when there is none.
bool OtherMetadataJson(Napi::Env env, Napi::Value metadata, std::string& out) {
  out.clear();
  Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
  RETURN_IF_PENDING(env, false);
  Napi::Function stringify = json.Get("stringify").As<Napi::Function>();
  RETURN_IF_PENDING(env, false);
  napi_value holder = metadata;
  Napi::Function replacer = Napi::Function::New(env, [holder](const Napi::CallbackInfo& info) -> Napi::Value {
    Napi::Env e = info.Env();
    if (info.Length() >= 2 && info[0].IsString() && info.This().StrictEquals(Napi::Value(e, holder)) &&
        info[0].As<Napi::String>().Utf8Value() == "embedding") {
      return e.Undefined();
    }
    return info.Length() >= 2 ? info[1] : e.Undefined();
  });
  RETURN_IF_PENDING(env, false);
  Napi::Value text = stringify.Call(json, {metadata, replacer});
  RETURN_IF_PENDING(env, false);
  if (!text.IsString()) return true;
  std::string s = text.As<Napi::String>().Utf8Value();
  RETURN_IF_PENDING(env, false);
  if (s.size() > 2 && s.front() == '{' && s.back() == '}') out = s.substr(1, s.size() - 2);
  return true;
}

}  // namespace

Napi::Object VectorStoreWrapper::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(
      env, "VectorStore",
      {
          InstanceMethod("loadDir", &VectorStoreWrapper::LoadDir, napi_default),
          InstanceMethod("loadDirMMap", &VectorStoreWrapper::LoadDirMMap, napi_default),
          InstanceMethod("loadDirAdaptive", &VectorStoreWrapper::LoadDirAdaptive, napi_default),
          InstanceMethod("addDocument", &VectorStoreWrapper::AddDocument, napi_default),
          InstanceMethod("search", &VectorStoreWrapper::Search, napi_default),
          InstanceMethod("searchVector", &VectorStoreWrapper::SearchVector, napi_default),
          InstanceMethod("searchBM25", &VectorStoreWrapper::SearchBM25, napi_default),
          InstanceMethod("searchHybrid", &VectorStoreWrapper::SearchHybrid, napi_default),
          InstanceMethod("normalize", &VectorStoreWrapper::Normalize, napi_default),
          InstanceMethod("finalize", &VectorStoreWrapper::FinalizeStore, napi_default),
          InstanceMethod("isFinalized", &VectorStoreWrapper::IsFinalized, napi_default),
          InstanceMethod("size", &VectorStoreWrapper::Size, napi_default),
          InstanceMethod("setBM25Parameters", &VectorStoreWrapper::SetBM25Parameters, napi_default),
      });
  if (env.IsExceptionPending()) return exports;
  exports.Set("VectorStore", constructor);
  return exports;
}

VectorStoreWrapper::VectorStoreWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<VectorStoreWrapper>(info) {
  Napi::Env env = info.Env();
  const uint32_t dim = info[0].As<Napi::Number>().Uint32Value();
  RETURN_IF_PENDING(env);
  dimension = dim;
  Guard(env, [&] {
    store = std::make_unique<VectorStore>(dimension);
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

void VectorStoreWrapper::LoadWith(const Napi::CallbackInfo& info,
                                  bool (*loader)(VectorStore*, const std::string&, std::string*)) {
  Napi::Env env = info.Env();
  Guard(env, [&] {
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    RETURN_IF_PENDING(env);
    std::string error;
    const bool ok = loader(store.get(), path, &error);
    ReportMemory(env);
    if (!ok) Napi::Error::New(env, error).ThrowAsJavaScriptException();
  });
}

void VectorStoreWrapper::LoadDir(const Napi::CallbackInfo& info) {
  LoadWith(info, &VectorStoreLoader::loadDirectoryAdaptive);
}
void VectorStoreWrapper::LoadDirAdaptive(const Napi::CallbackInfo& info) {
  LoadWith(info, &VectorStoreLoader::loadDirectoryAdaptive);
}
void VectorStoreWrapper::LoadDirMMap(const Napi::CallbackInfo& info) {
  LoadWith(info, &VectorStoreLoader::loadDirectoryMMap);
}

void VectorStoreWrapper::AddDocument(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Guard(env, [&] {
    Napi::Object document = info[0].As<Napi::Object>();
    std::string id, text;
    if (!ReadStringProperty(env, document, "id", id)) return;
    if (!ReadStringProperty(env, document, "text", text)) return;
    Napi::Value metadata = document.Get("metadata");
    RETURN_IF_PENDING(env);
    Napi::Value embedding = metadata.As<Napi::Object>().Get("embedding");
    RETURN_IF_PENDING(env);
    Napi::Array values = embedding.As<Napi::Array>();
    std::vector<double> numbers;
    for (uint32_t i = 0;; ++i) {
      const uint32_t length = values.Length();
      RETURN_IF_PENDING(env);
      if (i >= length) break;
      Napi::Value element = values.Get(i);
      RETURN_IF_PENDING(env);
      const double v = element.As<Napi::Number>().DoubleValue();
      RETURN_IF_PENDING(env);
      numbers.push_back(v);
    }
    std::string others;
    if (!OtherMetadataJson(env, metadata, others)) return;
    const std::string json = compose_document_json(id, text, numbers, others);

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
      Napi::Error::New(env, std::string("Document add error: ") + error_message(code)).ThrowAsJavaScriptException();
    }
  });
}

Napi::Value VectorStoreWrapper::SearchVector(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return Guard(env, [&]() -> Napi::Value {
    std::vector<float> query;
    if (!ReadQuery(env, info[0], dimension, query)) return env.Undefined();
    size_t k;
    if (!ReadK(env, info[1], k)) return env.Undefined();
    bool normalize = true;
    if (info.Length() > 2) {
      normalize = info[2].As<Napi::Boolean>().Value();
      RETURN_IF_PENDING(env, env.Undefined());
    }
    if (normalize) query = normalize_query(query.data(), query.size());
    return VectorResults(env, *store, store->search(query.data(), k));
  });
}

Napi::Value VectorStoreWrapper::Search(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return Guard(env, [&]() -> Napi::Value {
    std::vector<float> query;
    if (!ReadQuery(env, info[0], dimension, query)) return env.Undefined();
    size_t k;
    if (!ReadK(env, info[1], k)) return env.Undefined();
    std::string text;
    if (info.Length() > 2 && info[2].IsString()) {
      text = info[2].As<Napi::String>().Utf8Value();
      RETURN_IF_PENDING(env, env.Undefined());
    }
    if (text.empty()) return SearchVector(info);
    const std::vector<std::string> tokens = QueryTokens(text);
    query = normalize_query(query.data(), query.size());
    return ScoredResults(env, *store, store->search_hybrid(query.data(), tokens, 0.5, 0.5, k));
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
        std::string term = element.As<Napi::String>().Utf8Value();
        RETURN_IF_PENDING(env, env.Undefined());
        SimpleTokenizer::to_lower_ascii(term);
        if (!term.empty()) tokens.push_back(std::move(term));
      }
    }
    if (info.Length() > 1 && !info[1].IsUndefined()) {
      size_t k;
      if (!ReadK(env, info[1], k)) return env.Undefined();
      return ScoredResults(env, *store, store->search_bm25(tokens, k));
    }
    return ScoredResults(env, *store, store->search_bm25(tokens));
  });
}

Napi::Value VectorStoreWrapper::SearchHybrid(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return Guard(env, [&]() -> Napi::Value {
    std::vector<float> query;
    if (!ReadQuery(env, info[0], dimension, query)) return env.Undefined();
    const std::string text = info[1].As<Napi::String>().Utf8Value();
    RETURN_IF_PENDING(env, env.Undefined());
    size_t k;
    if (!ReadK(env, info[2], k)) return env.Undefined();
    double vector_weight = 0.5, bm25_weight = 0.5;
    if (info.Length() > 3) {
      vector_weight = info[3].As<Napi::Number>().DoubleValue();
      RETURN_IF_PENDING(env, env.Undefined());
    }
    if (info.Length() > 4) {
      bm25_weight = info[4].As<Napi::Number>().DoubleValue();
      RETURN_IF_PENDING(env, env.Undefined());
    }
    const std::vector<std::string> tokens = QueryTokens(text);
    query = normalize_query(query.data(), query.size());
    return ScoredResults(env, *store, store->search_hybrid(query.data(), tokens, vector_weight, bm25_weight, k));
  });
}

void VectorStoreWrapper::Normalize(const Napi::CallbackInfo& info) {
  Guard(info.Env(), [&] { store->normalize_all(); });
}

void VectorStoreWrapper::FinalizeStore(const Napi::CallbackInfo& info) {
  Guard(info.Env(), [&] { store->finalize(); });
}

Napi::Value VectorStoreWrapper::IsFinalized(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), store->is_finalized());
}

Napi::Value VectorStoreWrapper::Size(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(store->size()));
}

void VectorStoreWrapper::SetBM25Parameters(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const double k1 = info[0].As<Napi::Number>().DoubleValue();
  RETURN_IF_PENDING(env);
  const double b = info[1].As<Napi::Number>().DoubleValue();
  RETURN_IF_PENDING(env);
  double delta = 1.0;
  if (info.Length() > 2) {
    delta = info[2].As<Napi::Number>().DoubleValue();
    RETURN_IF_PENDING(env);
  }
  store->set_bm25_parameters(k1, b, delta);
}

static Napi::Object Init(Napi::Env env, Napi::Object exports) { return VectorStoreWrapper::Init(env, exports); }

NODE_API_MODULE(vector_store, Init)
