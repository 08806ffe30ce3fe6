// Reading JavaScript arguments by one set of rules: undefined means "not
// given", a value of the wrong type is a TypeError and a number out of range a
// RangeError, each naming the argument and what it got. Every Read* returns
// false with the exception pending when the value is refused. The Throw*
// functions here are the binding's one way to throw.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <napi.h>

#include "ingest/loader.h"
#include "persist/journal.h"
#include "store/vector_store.h"
#include "text/analyzer.h"

namespace hybridstore {

class ResultQueue;

namespace args {

// The prefix of every message of addDocument.
constexpr const char* ADD_ERROR = "Document add error: ";

// Every error the binding throws, or rejects a Promise with, carries a `code`,
// as Node's own errors do: ERR_* where Node's functions would use one (an
// argument of the wrong type, out of range, or a name outside the known
// ones), HYBRIDSTORE_* for the rest. A result code's name is error_name's;
// these are the others. README lists them all.
namespace code {
constexpr const char* INVALID_ARG_TYPE = "ERR_INVALID_ARG_TYPE";    // TypeError's default
constexpr const char* OUT_OF_RANGE = "ERR_OUT_OF_RANGE";            // RangeError's default
constexpr const char* INVALID_ARG_VALUE = "ERR_INVALID_ARG_VALUE";  // a name none of the known ones
constexpr const char* UNKNOWN_OPTION = "HYBRIDSTORE_UNKNOWN_OPTION";
constexpr const char* INVALID_FILTER = "HYBRIDSTORE_INVALID_FILTER";
constexpr const char* BUSY = "HYBRIDSTORE_BUSY";        // a load or a save runs
constexpr const char* CHANGED = "HYBRIDSTORE_CHANGED";  // the store changed under a documents() walk
constexpr const char* LOAD_FAILED = "HYBRIDSTORE_LOAD_FAILED";
constexpr const char* SAVE_FAILED = "HYBRIDSTORE_SAVE_FAILED";
constexpr const char* OPEN_FAILED = "HYBRIDSTORE_OPEN_FAILED";
constexpr const char* LOCKED = "HYBRIDSTORE_LOCKED";                  // another writer holds a durable store
constexpr const char* JOURNAL_FAILED = "HYBRIDSTORE_JOURNAL_FAILED";  // a change could not be journaled
constexpr const char* CLOSED = "HYBRIDSTORE_CLOSED";                  // a change to a closed durable store
constexpr const char* INTERNAL = "HYBRIDSTORE_INTERNAL";
constexpr const char* ERROR = "HYBRIDSTORE_ERROR";  // a plain Error's default
}  // namespace code

enum class ErrorType { Error, TypeError, RangeError };

// A new error of that type with its message and code, to throw or to reject with.
Napi::Error NewError(Napi::Env env, ErrorType type, const std::string& message, const char* code);

// Each throws unless an exception is already pending, which then stands, and
// returns false, for `return ThrowTypeError(...)` from a Read*.
bool ThrowError(Napi::Env env, const std::string& message, const char* code = code::ERROR);
bool ThrowTypeError(Napi::Env env, const std::string& message, const char* code = code::INVALID_ARG_TYPE);
bool ThrowRangeError(Napi::Env env, const std::string& message, const char* code = code::OUT_OF_RANGE);
// An Error for a store operation's result code, named by error_name.
bool ThrowResult(Napi::Env env, ErrorCode result, const std::string& message);

// Runs body and turns any C++ exception it lets out into a JavaScript one: no
// C++ exception may unwind into Node-API, it would end the process.
template <class F>
auto Guard(Napi::Env env, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ThrowResult(env, MEMORY_ALLOCATION_FAILED, "Out of memory");
  } catch (const std::exception& e) {
    ThrowError(env, std::string("Internal error: ") + e.what(), code::INTERNAL);
  } catch (...) {
    ThrowError(env, "Internal error", code::INTERNAL);
  }
  if constexpr (!std::is_void_v<decltype(body())>) return env.Undefined();
}

// Property and element access and calls that, when they fail, throw nothing
// of their own and leave any exception (a getter's, say) pending. In an
// environment that is ending (a terminated worker) they fail with nothing to
// throw, and the caller just returns.
bool Get(Napi::Env env, napi_value object, const char* name, Napi::Value& out);
bool GetElement(Napi::Env env, napi_value array, uint32_t index, Napi::Value& out);
bool Length(Napi::Env env, napi_value array, uint32_t& out);
// Calls each(i, element) for every element of an array, its length read again before each one (a
// getter may change it); false as soon as a read fails or `each` returns false.
template <typename F>
bool ForEachElement(Napi::Env env, napi_value array, F&& each) {
  for (uint32_t i = 0;; ++i) {
    uint32_t length = 0;
    if (!Length(env, array, length)) return false;
    if (i >= length) return true;
    Napi::Value element;
    if (!GetElement(env, array, i, element) || !each(i, element)) return false;
  }
}
bool Set(Napi::Env env, napi_value object, const char* name, napi_value value);
bool Call(Napi::Env env, napi_value function, size_t argc, const napi_value* argv, Napi::Value& out);

inline bool Given(Napi::Value value) { return !value.IsEmpty() && !value.IsUndefined(); }

// A plain object, as options and filters are; not an array or a typed array.
bool IsPlainObject(Napi::Value value);
// The own enumerable string keys of an object.
bool OwnKeys(Napi::Env env, Napi::Object object, std::vector<std::string>& keys);

// A string as UTF-8, except that a surrogate lacking its partner, which
// UTF-8 cannot hold, keeps its code point as three bytes (WTF-8), so that it
// equals only itself, as in JavaScript. value must be a string.
bool Wtf8Value(Napi::Env env, napi_value value, std::string& out);
// The same for n UTF-16 code units, appended to out.
void AppendWtf8(const char16_t* units, size_t n, std::string& out);
// The same written at p, which has room for 3 * n bytes (a pair's four bytes
// are two units' worth); returns the end of what was written.
char* WriteWtf8(const char16_t* units, size_t n, char* p);

// The string whose WTF-8 bytes these are (as Wtf8Value writes them): a
// surrogate kept as three bytes becomes that code unit again.
napi_status NewWtf8String(napi_env env, std::string_view bytes, napi_value* out);

// An own enumerable property: its name (as Wtf8Value) and its value.
struct Property {
  std::string name;
  Napi::Value value;
};
bool OwnProperties(Napi::Env env, Napi::Object object, std::vector<Property>& out);

// "a string", "null", "the number -5", "a Float64Array", ...
std::string Describe(Napi::Value value);
// A number as JavaScript prints it: 5, 0.1, NaN, -Infinity, 1e+21.
std::string FormatNumber(double value);
// s in double quotes, as messages name keys.
inline std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The first value of a vector that is not finite as a float32, as it was given.
struct NotFinite {
  static constexpr size_t NONE = ~size_t{0};
  size_t index = NONE;
  double value = 0;
};

// A vector: a Float32Array, a Float64Array or an array of numbers, copied as
// float32; not_finite (may be null) receives its first value that is not
// finite as a float32.
bool ReadVector(Napi::Env env, Napi::Value value, const char* name, std::vector<float>& out,
                NotFinite* not_finite = nullptr);

// A RangeError naming name[index] and the value, unless there is none.
bool CheckFinite(Napi::Env env, const char* name, const NotFinite& not_finite);

// A query of a store of that dimension: exactly dimension values (a query of
// another length is another embedding model's), each finite as a float32.
bool ReadQuery(Napi::Env env, Napi::Value value, const char* name, size_t dimension, std::vector<float>& out);

// The queries of searchVectorBatch: an array of query vectors, or one typed
// array of them side by side; each as ReadQuery.
bool ReadQueries(Napi::Env env, Napi::Value value, size_t dimension, std::vector<std::vector<float>>& out);

// The query of searchBM25 as given: a text, or an array of terms; anything
// else is a TypeError. Its analysis is left to the search, which may run on
// another thread: a long text must not hold up the JavaScript thread.
struct QueryWords {
  bool is_list = false;
  std::string text;
  std::vector<std::string> list;

  // The store's terms of the query (analysed, or lowercased).
  std::vector<std::string> terms(const VectorStore& store) const {
    return is_list ? store.query_terms(list) : store.query_terms(text);
  }
};
bool ReadTerms(Napi::Env env, Napi::Value value, QueryWords& out);

// A count of results: a non-negative integer; any size is fine (callers
// clamp it to the store's size).
bool ReadK(Napi::Env env, Napi::Value value, const char* name, size_t& out);
// As ReadK; *given tells whether there was one.
bool ReadOptionalK(Napi::Env env, Napi::Value value, const char* name, size_t& out, bool& given);

// out keeps its default when the value is not given.
bool ReadOptionalBoolean(Napi::Env env, Napi::Value value, const char* name, bool& out);

bool ReadNumber(Napi::Env env, Napi::Value value, const char* name, double& out);
// A finite number >= 0 (a weight, a BM25 parameter); out keeps its default
// when the value is not given and given_required is false.
bool ReadNonNegative(Napi::Env env, Napi::Value value, const char* name, double& out, bool required);

bool ReadString(Napi::Env env, Napi::Value value, const char* name, std::string& out);
// A document id: a string, read as Wtf8Value reads it, so that distinct
// strings are distinct ids.
bool ReadId(Napi::Env env, Napi::Value value, const char* name, std::string& out);
// A file-system path: a string without NUL, which the system would cut it at.
bool ReadPath(Napi::Env env, Napi::Value value, const char* name, std::string& out);

constexpr size_t MAX_DIMENSION = VectorStore::MAX_DIMENSION;

// The constructor's first argument: a whole number from 1 to MAX_DIMENSION.
bool ReadDimension(Napi::Env env, Napi::Value value, size_t& out);

// The constructor's options; each keeps its default when not given.
struct StoreOptions {
  size_t capacity;
  size_t threads;
  bool log;
  size_t filter_memory;                                // the most bytes the columns kept for filters may hold
  bool embedding_text = true;                          // false: the store keeps each embedding once, as floats
  std::shared_ptr<const Analyzer> analyzer = nullptr;  // null: the default tokenizer rules
  bool map = false;                                    // open: the snapshot mapped and read in place
  bool verify = false;                                 // open with map: every checksum and value checked
};

// The constructor's options object { capacity, threads, log, scan,
// filterMemory, embeddingText, analyzer } but scan (see ReadScanOption); any
// other option is an Error.
// for_open: also map and verify, and the names open reads for a durable store (see ReadDurableOptions).
bool ReadStoreOptions(Napi::Env env, Napi::Value value, StoreOptions& out, bool for_open = false);

// open's options of a durable store: { journal, sync: 'always' | 'os', dimension, checkpointBytes }; the
// last three only with journal: true.
struct DurableArguments {
  bool journal = false;
  JournalSync sync = JournalSync::ALWAYS;
  size_t dimension = 0;  // 0: none given
  size_t checkpoint_bytes = 0;
};
bool ReadDurableOptions(Napi::Env env, Napi::Value value, DurableArguments& out);

// The constructor's option "scan": 'float32' (the default) or 'int8'; scan keeps its default when
// the option is not given.
bool ReadScanOption(Napi::Env env, Napi::Value value, VectorScan& scan);

// loadDirAsync's options object { mode, onProgress }; on_progress is a
// function or undefined. Any other option is an Error.
bool ReadLoadOptions(Napi::Env env, Napi::Value value, LoadMode& mode, Napi::Value& on_progress);

// What addDocument was given, as the store reads a document.
struct DocumentArgument {
  std::string id;
  std::string text;
  std::vector<float> embedding;
  // Every member of the metadata but its embedding, as JSON without the braces.
  std::string other_members;
};

// A document { id, text, metadata: { embedding, ... } }; messages start with ADD_ERROR.
bool ReadDocument(Napi::Env env, Napi::Value value, DocumentArgument& out);
// One document or an array of them, each read as ReadDocument reads it, an array element's messages
// naming its place ("documents[2]: "); `batch` tells which was given.
bool ReadDocuments(Napi::Env env, Napi::Value value, std::vector<DocumentArgument>& out, bool& batch);
// One id or an array of ids, for `method`'s messages.
bool ReadIds(Napi::Env env, Napi::Value value, const char* method, std::vector<std::string>& out);

// The functions compiled once per environment, by the module's Init, and the
// queue that makes the results of its Promise searches.
struct ModuleData {
  std::shared_ptr<ResultQueue> result_queue;
  Napi::FunctionReference other_members;  // from OTHER_MEMBERS_SOURCE
  Napi::FunctionReference append_result;  // from ResultFactory::compile_builder
  Napi::FunctionReference pack_operands;  // from PACK_OPERANDS_SOURCE
  Napi::FunctionReference constructor;    // the VectorStore class, for stores opened from snapshots
  Napi::FunctionReference to_float32;     // from TO_FLOAT32_SOURCE
  Napi::FunctionReference make_walk;      // from DOCUMENT_WALK_SOURCE, given the step
};

// JavaScript source of the function behind DocumentArgument::other_members.
extern const char* const OTHER_MEMBERS_SOURCE;
// JavaScript source of the function that packs a long $in / $nin list (see search_options.cc).
extern const char* const PACK_OPERANDS_SOURCE;
// JavaScript source of the function that turns an array of numbers into a
// Float32Array, or undefined when it holds anything else.
extern const char* const TO_FLOAT32_SOURCE;

}  // namespace args

}  // namespace hybridstore
