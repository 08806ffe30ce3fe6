/*
 * Turns the arguments of JavaScript search calls into native search options and refuses what it
 * doesn't recognise rather than ignoring it. Each argument reader first works out which position
 * holds the options object, then passes it to ReadOptions with a mask of the names that method
 * accepts. A filter among them goes on through ReadFilter and ReadOperators, which build a tree of
 * Filter nodes. A false result tells the caller to return at once with the JavaScript exception
 * raised, though outputs may be partly written by then.
 */
#include "search_options.h"

#include <cmath>
#include <utility>

#include "arguments.h"
#include "search.h"

namespace hybridstore {

// Without the option the query stays exactly as the caller gave it, in values and length.
void SearchOptions::prepare(std::vector<float>& query) const {
  if (normalize) query = normalize_query(query.data(), query.size());
}

namespace args {

namespace {

// Deeper filters are refused rather than walked: evaluation recurses too.
constexpr int MAX_FILTER_DEPTH = 32;

// A value of another type, such as null, undefined or an array, gives false without an exception,
// so that each caller can word the message for its own place in the filter. NaN and the infinities
// pass as numbers.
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
  // The conversions above can themselves leave an exception pending; out must not be used then.
  return !env.IsExceptionPending();
}

// { $op: operand, ... } on one field; several operators mean all of them.
bool ReadOperators(Napi::Env env, const std::string& field, Napi::Object ops, std::vector<Filter>& out) {
  std::vector<std::string> keys;
  if (!OwnKeys(env, ops, keys)) return false;
  // An empty operator object would add no condition, and the filter would quietly match as though
  // the field had not been named.
  if (keys.empty()) return ThrowError(env, "Filter on " + Quoted(field) + " has no operator");
  for (const std::string& name : keys) {
    FilterOp op;
    if (!filter_op_from_name(name, op)) {
      // The hint is added for a name without '$', as in { author: { name: "x" } }, which looks
      // like an attempt to reach a nested property.
      return ThrowError(
          env, "Unknown filter operator " + Quoted(name) + " on " + Quoted(field) +
                   (name.empty() || name[0] != '$' ? " (filters apply to top-level metadata properties)" : ""));
    }
    // Reading a property can run a JavaScript getter that throws, hence the check after it.
    Napi::Value operand = ops.Get(name);
    if (env.IsExceptionPending()) return false;
    std::vector<FilterValue> operands;
    const std::string what = std::string("Filter operand of ") + name + " on " + Quoted(field);
    if (op == FilterOp::In || op == FilterOp::Nin) {
      if (!operand.IsArray()) return ThrowTypeError(env, what + " must be an array of strings, numbers or booleans");
      Napi::Array list = operand.As<Napi::Array>();
      const uint32_t length = list.Length();
      if (env.IsExceptionPending()) return false;
      // A hole in the array reads as undefined and is refused like any other wrong type. An empty
      // array passes and gives a condition with no operands.
      for (uint32_t i = 0; i < length; ++i) {
        Napi::Value element = list.Get(i);
        if (env.IsExceptionPending()) return false;
        FilterValue value;
        if (!ReadFilterValue(env, element, value)) {
          return ThrowTypeError(env, what + " must be an array of strings, numbers or booleans");
        }
        operands.push_back(std::move(value));
      }
    } else {
      FilterValue value;
      // Whatever is left after In, Nin, Eq and Ne counts as an ordering comparison, for which a
      // boolean operand is refused.
      const bool range = op != FilterOp::Eq && op != FilterOp::Ne;
      if (!ReadFilterValue(env, operand, value) || (range && value.type == FilterValue::Type::Boolean)) {
        return ThrowTypeError(
            env, what + (range ? " must be a number or a string" : " must be a string, number or boolean"));
      }
      operands.push_back(std::move(value));
    }
    // Two operators on one field push two separate conditions into the caller's list; ReadFilter
    // joins them with its other parts.
    out.push_back(Filter::condition(field, op, std::move(operands)));
  }
  return true;
}

// A JavaScript filter object as a native filter tree.
bool ReadFilter(Napi::Env env, Napi::Value value, int depth, Filter& out) {
  // The outermost filter has depth 0, so depth 32 is still read and 33 is refused. An object that
  // contains itself ends here too, instead of exhausting the stack.
  if (depth > MAX_FILTER_DEPTH) return ThrowError(env, "Filter is nested more than 32 levels deep");
  if (!IsPlainObject(value)) return ThrowTypeError(env, "A filter must be an object");
  Napi::Object object = value.As<Napi::Object>();
  std::vector<std::string> keys;
  if (!OwnKeys(env, object, keys)) return false;
  std::vector<Filter> parts;
  for (const std::string& key : keys) {
    Napi::Value v = object.Get(key);
    if (env.IsExceptionPending()) return false;
    if (key == "$and" || key == "$or") {
      if (!v.IsArray()) return ThrowTypeError(env, key + " must be an array of filter objects");
      Napi::Array list = v.As<Napi::Array>();
      const uint32_t length = list.Length();
      if (env.IsExceptionPending()) return false;
      // Sized once before the recursion, so each nested call writes straight into its own child
      // and nothing moves meanwhile.
      std::vector<Filter> children(length);
      for (uint32_t i = 0; i < length; ++i) {
        Napi::Value element = list.Get(i);
        if (env.IsExceptionPending()) return false;
        // ReadFilter would refuse this element as well, but the message here names the key that
        // holds the array.
        if (!IsPlainObject(element)) return ThrowTypeError(env, key + " must be an array of filter objects");
        if (!ReadFilter(env, element, depth + 1, children[i])) return false;
      }
      parts.push_back(key == "$and" ? Filter::all(std::move(children)) : Filter::any(std::move(children)));
    } else if (!key.empty() && key[0] == '$') {
      // A metadata property whose name starts with '$' therefore can't be used as a field in a
      // filter.
      return ThrowError(env, "Unknown filter operator " + Quoted(key));
    } else if (IsPlainObject(v)) {
      if (!ReadOperators(env, key, v.As<Napi::Object>(), parts)) return false;
    } else {
      FilterValue equal;
      if (!ReadFilterValue(env, v, equal)) {
        return ThrowTypeError(env, "Filter value of " + Quoted(key) +
                                       " must be a string, number, boolean or an object of operators");
      }
      parts.push_back(Filter::equals(key, std::move(equal)));
    }
  }
  // A lone part is handed up without a wrapper: { a: 1 } gives just the equality, { a: 1, b: 2 }
  // an all node over two. An empty object gives an all node with no parts.
  out = parts.size() == 1 ? std::move(parts.front()) : Filter::all(std::move(parts));
  return true;
}

}  // namespace

// An undefined value means no options and leaves out as the caller set it. allowed is a set of
// OPTION_ bits; a name outside it is an error even when this function knows the name.
bool ReadOptions(Napi::Env env, Napi::Value value, const char* method, unsigned allowed, SearchOptions& out) {
  if (value.IsUndefined()) return true;
  if (!IsPlainObject(value)) return ThrowTypeError(env, std::string(method) + ": options must be an object");
  Napi::Object object = value.As<Napi::Object>();
  std::vector<std::string> keys;
  if (!OwnKeys(env, object, keys)) return false;
  for (const std::string& key : keys) {
    // An unknown name gives 0 and so fails the same mask test as a known option the method doesn't
    // take. The test comes before the value is read, so searchBM25 refuses { candidates: undefined
    // } too.
    const unsigned which = key == "normalize"    ? unsigned{OPTION_NORMALIZE}
                           : key == "filter"     ? OPTION_FILTER
                           : key == "candidates" ? OPTION_CANDIDATES
                                                 : 0u;
    if ((which & allowed) == 0) return ThrowError(env, std::string(method) + " has no option " + Quoted(key));
    Napi::Value v = object.Get(key);
    if (env.IsExceptionPending()) return false;
    // An option given as undefined counts as left out and keeps its earlier value.
    if (v.IsUndefined()) continue;
    if (which == OPTION_NORMALIZE) {
      if (!v.IsBoolean()) return ThrowTypeError(env, "options.normalize must be a boolean");
      out.normalize = v.As<Napi::Boolean>().Value();
    } else if (which == OPTION_FILTER) {
      if (!IsPlainObject(v)) return ThrowTypeError(env, "options.filter must be an object");
      if (!ReadFilter(env, v, 0, out.filter)) return false;
      // Set once the whole tree has been read, so has_filter is not raised for a filter that
      // failed halfway.
      out.has_filter = true;
    } else {
      if (!v.IsNumber()) return ThrowTypeError(env, "options.candidates must be a number");
      const double c = v.As<Napi::Number>().DoubleValue();
      // Written as !(c >= 1) because NaN compares false with everything and would slip past c < 1.
      // 2.5 fails the floor test; infinity passes both and is capped below.
      if (!(c >= 1) || c != std::floor(c)) {
        return ThrowRangeError(env, "options.candidates must be a whole number of at least 1");
      }
      // The cap comes before the cast because converting a double beyond the range of size_t is
      // undefined behaviour.
      out.candidates = c >= 1e15 ? size_t{1000000000000000} : static_cast<size_t>(c);
    }
  }
  return true;
}

// A candidates value of 0 stands for not given, which can't clash with a real one since
// ReadOptions refuses anything below 1. Call it once k is final: with k = 10, candidates = 5 is
// refused and 10 passes.
bool CheckCandidates(Napi::Env env, const SearchOptions& options, size_t k) {
  if (options.candidates != 0 && options.candidates < k) {
    return ThrowRangeError(env, "options.candidates (" + std::to_string(options.candidates) + ") must be at least k (" +
                                    std::to_string(k) + ")");
  }
  return true;
}

// A bare boolean is a short form of { normalize: ... } and ends the reading there.
bool ReadVectorSearchOptions(Napi::Env env, Napi::Value value, SearchOptions& out) {
  if (value.IsBoolean()) {
    out.normalize = value.As<Napi::Boolean>().Value();
    return true;
  }
  if (Given(value) && !IsPlainObject(value)) {
    return ThrowTypeError(env,
                          "searchVector: the third argument must be a boolean (normalize) or an options object, got " +
                              Describe(value));
  }
  return ReadOptions(env, value, "searchVector", OPTION_NORMALIZE | OPTION_FILTER, out);
}

// The options object may be the third argument or the fourth. It is the fourth when the third is a
// text, a boolean or undefined; text is written just in the first of these cases.
bool ReadSearchArguments(const Napi::CallbackInfo& info, std::string& text, SearchOptions& out) {
  Napi::Env env = info.Env();
  size_t options_at = 3;
  if (info.Length() > 2) {
    Napi::Value third = info[2];
    if (third.IsString()) {
      text = third.As<Napi::String>().Utf8Value();
      if (env.IsExceptionPending()) return false;
    } else if (third.IsBoolean()) {
      out.normalize = third.As<Napi::Boolean>().Value();
    } else if (IsPlainObject(third)) {
      options_at = 2;
    } else if (!third.IsUndefined()) {
      return ThrowTypeError(
          env, "search: the third argument must be a text, a boolean (normalize) or an options object, got " +
                   Describe(third));
    }
  }
  return info.Length() <= options_at ||
         ReadOptions(env, info[options_at], "search", OPTION_NORMALIZE | OPTION_FILTER | OPTION_CANDIDATES, out);
}

// When the options object takes the place of k, k is left untouched and has_k stays false, so
// callers must look at has_k before using k.
bool ReadKeywordSearchArguments(const Napi::CallbackInfo& info, size_t& k, bool& has_k, SearchOptions& out) {
  Napi::Env env = info.Env();
  has_k = false;
  size_t options_at = 2;
  if (info.Length() > 1 && IsPlainObject(info[1])) {
    options_at = 1;
  } else if (!ReadOptionalK(env, info[1], "k", k, has_k)) {
    return false;
  }
  return info.Length() <= options_at || ReadOptions(env, info[options_at], "searchBM25", OPTION_FILTER, out);
}

// The weights are optional and positional, and the options object may stand at index 3, 4 or 5.
// With the object at index 4, only vector_weight is read and keyword_weight keeps the value the
// caller gave it.
bool ReadHybridSearchArguments(const Napi::CallbackInfo& info, double& vector_weight, double& keyword_weight,
                               SearchOptions& out) {
  Napi::Env env = info.Env();
  double* weights[2] = {&vector_weight, &keyword_weight};
  size_t options_at = 5;
  for (size_t i = 3; i < 5 && i < info.Length(); ++i) {
    if (IsPlainObject(info[i])) {
      options_at = i;
      break;
    }
    if (!ReadNonNegative(env, info[i], i == 3 ? "vectorWeight" : "keywordWeight", *weights[i - 3], false)) return false;
  }
  return info.Length() <= options_at ||
         ReadOptions(env, info[options_at], "searchHybrid", OPTION_FILTER | OPTION_CANDIDATES, out);
}

}  // namespace args

}  // namespace hybridstore
