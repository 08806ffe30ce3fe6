/*
 * Turns the JavaScript arguments of the search calls into a SearchOptions, and filter objects into
 * a native Filter tree. Each search method has its own reader, which works out where the options
 * object stands among the arguments and hands it to ReadOptions with a mask of the options that
 * method takes. ReadOptions goes through the keys once, passes nested values to ReadFilter,
 * ReadFusion, ReadMmr and ReadMinScore, and checks rules between options after the loop. A reader
 * that fails leaves a JavaScript exception pending and returns false, by which time the output may
 * be partly filled, so callers must stop there. The filled options then prepare a query vector or
 * make a HybridRequest.
 */
#include "node/search_options.h"

#include <cmath>
#include <utility>

#include "node/arguments.h"
#include "search/search.h"

namespace hybridstore {

// Replaces the query in place when normalize is set and leaves it untouched otherwise, so the
// caller passes a vector it may lose.
void SearchOptions::prepare(std::vector<float>& query) const {
  if (normalize) query = normalize_query(query.data(), query.size());
}

// Copies the options that a hybrid search needs into its request. The weights and k come from the
// caller because they are positional arguments, not options.
HybridRequest SearchOptions::hybrid(double vector_weight, double keyword_weight, size_t k) const {
  HybridRequest request;
  request.vector_weight = vector_weight;
  request.keyword_weight = keyword_weight;
  request.fusion = fusion;
  request.k = ranked(k);
  request.candidates = candidates;
  request.min_vector = min_vector;
  request.min_keyword = min_keyword;
  // A plain minScore and minScore.fused both bound the fused score, so the stricter one wins: 0.2
  // and 0.5 give 0.5.
  request.min_fused = std::max(min_score, min_fused);
  return request;
}

namespace args {

namespace {

// Deeper filters are refused rather than walked: evaluation recurses too.
constexpr int MAX_FILTER_DEPTH = 32;

// Lists longer than this are read through PACK_OPERANDS_SOURCE: one call and
// three typed arrays instead of several Node-API calls per element.
constexpr uint32_t PACKED_LIST = 32;

// Gives a pointer into a typed array's own memory, not a copy: it is good only while the
// JavaScript array is alive. False, with no exception thrown here, when the value is not a typed
// array of exactly this type and length.
template <class T>
bool TypedArrayData(Napi::Env env, napi_value value, napi_typedarray_type type, size_t length, const T*& out) {
  napi_typedarray_type got;
  size_t n = 0;
  void* data = nullptr;
  // The length must match because the caller indexes all three arrays with one counter; the type
  // must match because the cast below is unchecked.
  if (napi_get_typedarray_info(env, value, &got, &n, &data, nullptr, nullptr) != napi_ok || got != type || n != length)
    return false;
  out = static_cast<const T*>(data);
  return true;
}

// A long $in / $nin list, packed by PACK_OPERANDS_SOURCE. False with an
// exception pending when something failed, or with bad_element set when an
// element is not a string, number or boolean.
bool ReadPackedOperands(Napi::Env env, Napi::Array list, uint32_t length, Filter& out, bool& bad_element) {
  // Cleared first, so that after a false return the caller can tell a bad element, where it must
  // throw itself, from a failure that has already thrown.
  bad_element = false;
  ModuleData* data = env.GetInstanceData<ModuleData>();
  if (data == nullptr || data->pack_operands.IsEmpty())
    return ThrowError(env, "Internal error: module not initialised", code::INTERNAL);
  napi_value argv[1] = {list};
  Napi::Value packed;
  if (!Call(env, data->pack_operands.Value(), 1, argv, packed)) return false;
  // The script returns -1 instead of an array as soon as it meets an element of another type.
  if (!packed.IsArray()) {
    bad_element = true;
    return false;
  }
  Napi::Value types_value, numbers_value, ends_value, text_value;
  if (!GetElement(env, packed, 0, types_value) || !GetElement(env, packed, 1, numbers_value) ||
      !GetElement(env, packed, 2, ends_value) || !GetElement(env, packed, 3, text_value)) {
    return false;
  }
  const uint8_t* types = nullptr;
  const double* numbers = nullptr;
  const uint32_t* ends = nullptr;
  size_t text_length = 0;
  // With a null buffer the string call only reports the length, in UTF-16 units, which sizes the
  // buffer below.
  if (!TypedArrayData(env, types_value, napi_uint8_array, length, types) ||
      !TypedArrayData(env, numbers_value, napi_float64_array, length, numbers) ||
      !TypedArrayData(env, ends_value, napi_uint32_array, length, ends) ||
      napi_get_value_string_utf16(env, text_value, nullptr, 0, &text_length) != napi_ok) {
    return ThrowError(env, "Internal error: cannot read a filter's operands", code::INTERNAL);
  }
  std::u16string text(text_length, u'\0');
  // The length passed counts the terminator that Node-API writes after the text; it lands on the
  // string's own terminating zero, so one unit more than text_length fits.
  if (text_length != 0 &&
      napi_get_value_string_utf16(env, text_value, text.data(), text_length + 1, &text_length) != napi_ok) {
    return ThrowError(env, "Internal error: cannot read a filter's operands", code::INTERNAL);
  }
  // Each string on its own: a pair split between two operands is two lone surrogates.
  out.packed_strings.resize(3 * text_length);
  // Three bytes a UTF-16 unit is the most the encoding needs: a lone unit takes up to three, and a
  // surrogate pair takes four for its two. The buffer therefore does not grow in the loop, and
  // begin and p stay valid until the resize after it.
  char* const begin = out.packed_strings.data();
  char* p = begin;
  uint32_t start = 0;
  for (uint32_t i = 0; i < length; ++i) {
    switch (types[i]) {
    case 0:
      // The script writes the text's length so far for every element, so 'ab', 7, 'cd' have the
      // ends 2, 2, 4. Only strings move start: 'cd' is read from 2 to 4. The check keeps the
      // subtraction below from wrapping and the read inside the text.
      if (ends[i] < start || ends[i] > text_length)
        return ThrowError(env, "Internal error: bad operand list", code::INTERNAL);
      p = WriteWtf8(text.data() + start, ends[i] - start, p);
      // Ends are stored as byte offsets into packed_strings, not as the UTF-16 offsets that came
      // in: a first string 'é' ends at 1 in the script's array and at 2 here.
      out.packed_ends.push_back(static_cast<uint32_t>(p - begin));
      start = ends[i];
      break;
    case 1: out.packed_numbers.push_back(numbers[i]); break;
    // Booleans have no packed form and go to the ordinary operands; the script wrote them as 1 or
    // 0 among the numbers. One list can thus be spread over packed strings, packed numbers and
    // operands, and its original order across them is not kept.
    default: out.operands.push_back(FilterValue::of_boolean(numbers[i] != 0)); break;
    }
  }
  // Drops the unused tail of the worst-case buffer, so that the last string's end is also the
  // buffer's size.
  out.packed_strings.resize(static_cast<size_t>(p - begin));
  return true;
}

// Reads one scalar operand. Null, undefined, objects and arrays give false with no exception,
// since only the caller knows which operator or field to name in the message.
bool ReadFilterValue(Napi::Env env, Napi::Value v, FilterValue& out) {
  if (v.IsString()) {
    std::string text;
    if (!Wtf8Value(env, v, text)) return false;
    out = FilterValue::of_string(std::move(text));
  } else if (v.IsNumber()) {
    out = FilterValue::of_number(v.As<Napi::Number>().DoubleValue());
  } else if (v.IsBoolean()) {
    out = FilterValue::of_boolean(v.As<Napi::Boolean>().Value());
  } else {
    return false;
  }
  // A conversion may have failed and left an exception, in which case out must not be used.
  return !env.IsExceptionPending();
}

bool IsFilterObject(Napi::Env env, Napi::Value value);

// { $op: operand, ... } on one field; several operators mean all of them.
bool ReadOperators(Napi::Env env, const std::string& field, Napi::Object ops, int depth, std::vector<Filter>& out) {
  // Only $not comes back here with a greater depth. Depth counts from 0 at the top filter, so 32
  // is still read and 33 is refused.
  if (depth > MAX_FILTER_DEPTH)
    return ThrowError(env, "Filter is nested more than 32 levels deep", code::INVALID_FILTER);
  std::vector<std::string> keys;
  if (!OwnKeys(env, ops, keys)) return false;
  // An empty object would add no condition, and the field would silently drop out of the filter.
  if (keys.empty()) return ThrowError(env, "Filter on " + Quoted(field) + " has no operator", code::INVALID_FILTER);
  for (const std::string& name : keys) {
    FilterOp op = FilterOp::Eq;
    // $not is recognised here because it makes a node around other conditions, while the names
    // looked up below each make one condition. For $not, op keeps its initial value and is not
    // used.
    const bool negation = name == "$not";
    if (!negation && !filter_op_from_name(name, op)) {
      return ThrowError(env,
                        "Unknown filter operator " + Quoted(name) + " on " + Quoted(field) +
                            (name.empty() || name[0] != '$'
                                 ? " (name a nested member by its dotted path: " + Quoted(field + "." + name) + ")"
                                 : ""),
                        code::INVALID_FILTER);
    }
    Napi::Value operand = ops.Get(name);
    if (env.IsExceptionPending()) return false;
    const std::string what = std::string("Filter operand of ") + name + " on " + Quoted(field);
    if (negation) {
      if (!IsPlainObject(operand) || !IsFilterObject(env, operand))
        return ThrowTypeError(env, what + " must be a plain object of operators", code::INVALID_FILTER);
      std::vector<Filter> inner;
      if (!ReadOperators(env, field, operand.As<Napi::Object>(), depth + 1, inner)) return false;
      // Several operators are joined before they are negated: { $not: { $gte: 1, $lt: 5 } } means
      // not (at least 1 and below 5), not each one negated. inner has at least one entry, as the
      // nested call refuses an empty object.
      out.push_back(Filter::negation(inner.size() == 1 ? std::move(inner.front()) : Filter::all(std::move(inner))));
      continue;
    }
    Filter condition = Filter::condition(field, op, {});
    // A reference into condition, so operands must be complete before condition is moved into out
    // at the end of the loop.
    std::vector<FilterValue>& operands = condition.operands;
    if (op == FilterOp::Exists) {
      if (!operand.IsBoolean()) return ThrowTypeError(env, what + " must be a boolean", code::INVALID_FILTER);
      operands.push_back(FilterValue::of_boolean(operand.As<Napi::Boolean>().Value()));
    } else if (op == FilterOp::Size) {
      if (!operand.IsNumber()) return ThrowTypeError(env, what + " must be a number", code::INVALID_FILTER);
      const double n = operand.As<Napi::Number>().DoubleValue();
      // Written as !(n >= 0) so that NaN is refused too. The upper bound is the largest integer up
      // to which doubles hold every whole number exactly; it also stops Infinity, which equals its
      // own floor.
      if (!(n >= 0) || n != std::floor(n) || n > 9007199254740991.0)
        return ThrowRangeError(env, what + " must be a whole number of at least 0", code::INVALID_FILTER);
      operands.push_back(FilterValue::of_number(n));
    } else if (op == FilterOp::Prefix) {
      FilterValue value;
      // A false return may mean a wrong type or an exception already pending; the line below
      // throws only in the first case.
      if (!ReadFilterValue(env, operand, value) || value.type != FilterValue::Type::String)
        return env.IsExceptionPending() ? false : ThrowTypeError(env, what + " must be a string", code::INVALID_FILTER);
      operands.push_back(std::move(value));
    } else if (op == FilterOp::In || op == FilterOp::Nin || op == FilterOp::All) {
      if (!operand.IsArray())
        return ThrowTypeError(env, what + " must be an array of strings, numbers or booleans", code::INVALID_FILTER);
      Napi::Array list = operand.As<Napi::Array>();
      const uint32_t length = list.Length();
      if (env.IsExceptionPending()) return false;
      // A list of 32 elements is still read one by one; one of 33 is packed.
      if (length > PACKED_LIST) {
        bool bad_element = false;
        if (!ReadPackedOperands(env, list, length, condition, bad_element)) {
          return bad_element ? ThrowTypeError(env, what + " must be an array of strings, numbers or booleans",
                                              code::INVALID_FILTER)
                             : false;
        }
      }
      // A packed list starts this loop at its end, so nothing is read twice.
      for (uint32_t i = length > PACKED_LIST ? length : 0; i < length; ++i) {
        Napi::Value element;
        if (!GetElement(env, list, i, element)) return false;
        FilterValue value;
        if (!ReadFilterValue(env, element, value)) {
          return ThrowTypeError(env, what + " must be an array of strings, numbers or booleans", code::INVALID_FILTER);
        }
        operands.push_back(std::move(value));
      }
    } else {
      FilterValue value;
      // Every operator left at this point except Eq and Ne takes only a number or a string; true
      // and false are accepted for those two alone.
      const bool range = op != FilterOp::Eq && op != FilterOp::Ne;
      if (!ReadFilterValue(env, operand, value) || (range && value.type == FilterValue::Type::Boolean)) {
        return ThrowTypeError(env,
                              what + (range ? " must be a number or a string" : " must be a string, number or boolean"),
                              code::INVALID_FILTER);
      }
      operands.push_back(std::move(value));
    }
    // Each operator becomes an entry of its own; the caller joins the entries, which is what makes
    // several operators on a field mean all of them.
    out.push_back(std::move(condition));
  }
  return true;
}

// A filter is an object literal (or has a null prototype): a Map, a Date or a
// class instance keeps what it holds out of its own properties, so read as a
// filter it would select every document.
bool IsFilterObject(Napi::Env env, Napi::Value value) {
  if (!IsPlainObject(value)) return false;
  napi_value prototype = nullptr;
  if (napi_get_prototype(env, value, &prototype) != napi_ok) return false;
  Napi::Value proto(env, prototype);
  // Object.create(null) has no prototype to compare and is accepted as it is.
  if (proto.IsNull()) return true;
  napi_value plain_prototype = nullptr;
  // Compares against the prototype of an object made just now in this environment. An object whose
  // prototype is a different Object.prototype, such as one from another vm context, is refused.
  if (napi_get_prototype(env, Napi::Object::New(env), &plain_prototype) != napi_ok) return false;
  return proto.StrictEquals(Napi::Value(env, plain_prototype));
}

// A JavaScript filter object as a native filter tree.
bool ReadFilter(Napi::Env env, Napi::Value value, int depth, Filter& out) {
  // Each $and or $or adds one level. The test comes before anything is read, so the recursion is
  // bounded whatever the caller nests.
  if (depth > MAX_FILTER_DEPTH)
    return ThrowError(env, "Filter is nested more than 32 levels deep", code::INVALID_FILTER);
  if (!IsPlainObject(value)) return ThrowTypeError(env, "A filter must be an object", code::INVALID_FILTER);
  if (!IsFilterObject(env, value))
    return ThrowTypeError(env, "A filter must be a plain object, not a Map or a class instance", code::INVALID_FILTER);
  Napi::Object object = value.As<Napi::Object>();
  std::vector<Property> properties;
  if (!OwnProperties(env, object, properties)) return false;
  // Collects the conditions of all the keys; a field with several operators adds several, and they
  // are joined once at the end.
  std::vector<Filter> parts;
  for (const Property& property : properties) {
    const std::string& key = property.name;
    Napi::Value v = property.value;
    if (key == "$and" || key == "$or") {
      if (!v.IsArray()) return ThrowTypeError(env, key + " must be an array of filter objects", code::INVALID_FILTER);
      Napi::Array list = v.As<Napi::Array>();
      const uint32_t length = list.Length();
      if (env.IsExceptionPending()) return false;
      // Sized up front so that each child is read straight into its place. The length is taken
      // once: a hole, or an element gone by the time it is read, comes back undefined and is
      // refused in the loop.
      std::vector<Filter> children(length);
      for (uint32_t i = 0; i < length; ++i) {
        Napi::Value element = list.Get(i);
        if (env.IsExceptionPending()) return false;
        if (!IsPlainObject(element))
          return ThrowTypeError(env, key + " must be an array of filter objects", code::INVALID_FILTER);
        if (!ReadFilter(env, element, depth + 1, children[i])) return false;
      }
      parts.push_back(key == "$and" ? Filter::all(std::move(children)) : Filter::any(std::move(children)));
    } else if (!key.empty() && key[0] == '$') {
      // Any other name starting with $ is refused instead of being taken for a metadata field, so
      // a misspelled $and cannot become a comparison. This includes $not, which is read only under
      // a field.
      return ThrowError(env, "Unknown filter operator " + Quoted(key), code::INVALID_FILTER);
    } else if (IsPlainObject(v)) {
      if (!IsFilterObject(env, v))
        return ThrowTypeError(
            env, "Filter value of " + Quoted(key) + " must be a string, number, boolean or a plain object of operators",
            code::INVALID_FILTER);
      // The depth is passed on unchanged, as a field's operators belong to this level, and the
      // conditions are appended directly beside those of the other keys.
      if (!ReadOperators(env, key, v.As<Napi::Object>(), depth, parts)) return false;
    } else {
      FilterValue equal;
      if (!ReadFilterValue(env, v, equal)) {
        return ThrowTypeError(
            env, "Filter value of " + Quoted(key) + " must be a string, number, boolean or an object of operators",
            code::INVALID_FILTER);
      }
      // A bare value is short for equality: { lang: 'en' } asks for lang equal to 'en'.
      parts.push_back(Filter::equals(key, std::move(equal)));
    }
  }
  // A single condition stands by itself, without a node around it. { lang: 'en', year: { $gte:
  // 2000, $lt: 2010 } } becomes one node over three conditions, and {} a node over none.
  out = parts.size() == 1 ? std::move(parts.front()) : Filter::all(std::move(parts));
  return true;
}

// A bound of minScore: any number but NaN (-Infinity keeps everything).
bool ReadMinimum(Napi::Env env, Napi::Value v, const std::string& name, double& out) {
  // out is written only once the value has passed, so a refused bound leaves the previous one in
  // place.
  if (!v.IsNumber()) return ThrowTypeError(env, name + " must be a number, got " + Describe(v));
  const double m = v.As<Napi::Number>().DoubleValue();
  // Every comparison with NaN is false, so as a bound it would have no usable meaning.
  if (std::isnan(m)) return ThrowRangeError(env, name + " must be a number, not NaN");
  out = m;
  return true;
}

// minScore: a number, or (where sides may be bounded) { vector, keyword, fused }.
bool ReadMinScore(Napi::Env env, Napi::Value v, bool sides, SearchOptions& out) {
  // sides says whether the method takes the object form. Where it does not, an object goes on to
  // ReadMinimum and gets the message that asks for a number.
  if (v.IsNumber() || !sides || !IsPlainObject(v)) {
    if (sides && !v.IsNumber())
      return ThrowTypeError(env, "options.minScore must be a number or an object { vector, keyword, fused }, got " +
                                     Describe(v));
    return ReadMinimum(env, v, "options.minScore", out.min_score);
  }
  Napi::Object object = v.As<Napi::Object>();
  std::vector<std::string> keys;
  if (!OwnKeys(env, object, keys)) return false;
  for (const std::string& key : keys) {
    // Points at the member of out that this key sets, so that the one reading step below serves
    // all three bounds.
    double* bound = key == "vector"    ? &out.min_vector
                    : key == "keyword" ? &out.min_keyword
                    : key == "fused"   ? &out.min_fused
                                       : nullptr;
    if (bound == nullptr)
      return ThrowError(env, "options.minScore has no member " + Quoted(key) + " (vector, keyword, fused)",
                        code::UNKNOWN_OPTION);
    Napi::Value b = object.Get(key);
    if (env.IsExceptionPending()) return false;
    // An undefined bound counts as not given and keeps its earlier value.
    if (!b.IsUndefined() && !ReadMinimum(env, b, "options.minScore." + key, *bound)) return false;
  }
  return true;
}

// fusion: { method: 'rrf', k } or { method: 'linear', normalize }.
bool ReadFusion(Napi::Env env, Napi::Value v, Fusion& out) {
  if (!IsPlainObject(v))
    return ThrowTypeError(env, "options.fusion must be an object { method, k } or { method, normalize }, got " +
                                   Describe(v));
  Napi::Object object = v.As<Napi::Object>();
  std::vector<std::string> keys;
  if (!OwnKeys(env, object, keys)) return false;
  // The members are gathered first and judged after the loop, because whether k or normalize is
  // allowed depends on method and the keys come in any order: { k: 10, method: 'linear' } must
  // fail just as { method: 'linear', k: 10 } does.
  Napi::Value method, k, normalize;
  for (const std::string& key : keys) {
    Napi::Value* slot = key == "method" ? &method : key == "k" ? &k : key == "normalize" ? &normalize : nullptr;
    if (slot == nullptr)
      return ThrowError(env, "options.fusion has no member " + Quoted(key) + " (method, k, normalize)",
                        code::UNKNOWN_OPTION);
    *slot = object.Get(key);
    if (env.IsExceptionPending()) return false;
    // Back to an empty handle, so that a member given as undefined passes the IsEmpty tests below
    // as absent.
    if (slot->IsUndefined()) *slot = Napi::Value();
  }
  // Starts from the defaults, so nothing of an earlier fusion remains. With no method given, the
  // default one decides whether k or normalize is accepted.
  out = Fusion();
  if (!method.IsEmpty()) {
    std::string name;
    // A value that is not a string leaves name empty, which matches no method and falls through to
    // the error, where the message describes the value instead of quoting it.
    if (method.IsString()) name = method.As<Napi::String>().Utf8Value();
    if (env.IsExceptionPending()) return false;
    if (name == "linear") {
      out.method = Fusion::Method::LINEAR;
    } else if (name != "rrf") {
      return method.IsString()
                 ? ThrowTypeError(env, "options.fusion.method must be 'rrf' or 'linear', got " + Quoted(name),
                                  code::INVALID_ARG_VALUE)
                 : ThrowTypeError(env, "options.fusion.method must be 'rrf' or 'linear', got " + Describe(method));
    }
  }
  if (!k.IsEmpty()) {
    if (out.method != Fusion::Method::RRF)
      return ThrowTypeError(env, "options.fusion.k is the rank constant of method 'rrf' only", code::INVALID_ARG_VALUE);
    if (!k.IsNumber()) return ThrowTypeError(env, "options.fusion.k must be a number, got " + Describe(k));
    const double c = k.As<Napi::Number>().DoubleValue();
    // Zero is allowed; NaN and both infinities fail the isfinite test.
    if (!std::isfinite(c) || c < 0)
      return ThrowRangeError(env, "options.fusion.k must be a finite number >= 0, got " + FormatNumber(c));
    out.rank_constant = c;
  }
  if (!normalize.IsEmpty()) {
    if (out.method != Fusion::Method::LINEAR)
      return ThrowTypeError(env, "options.fusion.normalize applies to method 'linear' only", code::INVALID_ARG_VALUE);
    std::string name;
    // As with method, anything but a string leaves name empty and ends in the last branch.
    if (normalize.IsString()) name = normalize.As<Napi::String>().Utf8Value();
    if (env.IsExceptionPending()) return false;
    if (name == "minmax")
      out.normalize = Fusion::Normalize::MINMAX;
    else if (name == "zscore")
      out.normalize = Fusion::Normalize::ZSCORE;
    else if (name == "none")
      out.normalize = Fusion::Normalize::NONE;
    else
      return normalize.IsString()
                 ? ThrowTypeError(env,
                                  "options.fusion.normalize must be 'minmax', 'zscore' or 'none', got " + Quoted(name),
                                  code::INVALID_ARG_VALUE)
                 : ThrowTypeError(env, "options.fusion.normalize must be 'minmax', 'zscore' or 'none', got " +
                                           Describe(normalize));
  }
  return true;
}

// { lambda, candidates }, each optional.
bool ReadMmr(Napi::Env env, Napi::Value value, const char* method, SearchOptions& out) {
  // An empty object is valid and turns MMR on with lambda and candidates as they already stand in
  // out.
  if (!IsPlainObject(value))
    return ThrowTypeError(env, "options.mmr must be an object { lambda, candidates }, got " + Describe(value));
  std::vector<std::string> keys;
  if (!OwnKeys(env, value.As<Napi::Object>(), keys)) return false;
  for (const std::string& key : keys) {
    if (key != "lambda" && key != "candidates")
      return ThrowError(env, std::string(method) + ": options.mmr has no option " + Quoted(key), code::UNKNOWN_OPTION);
    Napi::Value v = value.As<Napi::Object>().Get(key);
    if (env.IsExceptionPending()) return false;
    if (v.IsUndefined()) continue;
    if (!v.IsNumber()) return ThrowTypeError(env, "options.mmr." + key + " must be a number, got " + Describe(v));
    const double x = v.As<Napi::Number>().DoubleValue();
    if (key == "lambda") {
      // Stated as the negation of the valid range so that NaN is refused as well.
      if (!(x >= 0 && x <= 1))
        return ThrowRangeError(env, "options.mmr.lambda must be between 0 and 1, got " + FormatNumber(x));
      out.mmr_lambda = x;
    } else {
      if (!(x >= 1) || x != std::floor(x))
        return ThrowRangeError(env,
                               "options.mmr.candidates must be a whole number of at least 1, got " + FormatNumber(x));
      // Infinity passes the whole-number test, since it equals its floor, and converting a double
      // that does not fit size_t is undefined. Everything from 1e15 up therefore becomes 1e15
      // before any cast: 1e300 gives 1000000000000000.
      out.mmr_candidates = x >= 1e15 ? size_t{1000000000000000} : static_cast<size_t>(x);
    }
  }
  // Set only after every member has passed.
  out.mmr = true;
  return true;
}

}  // namespace

// Types (0 string, 1 number, 2 boolean), the numbers, where each string ends
// in the joined text, and that text; -1 for a list holding anything else.
const char* const PACK_OPERANDS_SOURCE = R"((function (list) {
  const n = list.length;
  const types = new Uint8Array(n), numbers = new Float64Array(n), ends = new Uint32Array(n);
  let text = '';
  for (let i = 0; i < n; i++) {
    const v = list[i];
    switch (typeof v) {
      case 'string': text += v; break;
      case 'number': types[i] = 1; numbers[i] = v; break;
      case 'boolean': types[i] = 2; numbers[i] = v ? 1 : 0; break;
      default: return -1;
    }
    ends[i] = text.length;
  }
  return [types, numbers, ends, text];
}))";

// Makes the checks that ReadFilter would make first, so that the message names the caller's own
// argument, such as options.filter. The tree starts at depth 0.
bool ReadFilterObject(Napi::Env env, Napi::Value value, const char* name, Filter& out) {
  if (!IsPlainObject(value)) return ThrowTypeError(env, std::string(name) + " must be an object");
  if (!IsFilterObject(env, value))
    return ThrowTypeError(env, std::string(name) + " must be a plain object, not a Map or a class instance");
  return ReadFilter(env, value, 0, out);
}

// allowed is the set of OPTION_ bits the method takes. Options that are not given keep what out
// already holds, so a caller can set defaults, or a positional normalize, beforehand.
bool ReadOptions(Napi::Env env, Napi::Value value, const char* method, unsigned allowed, SearchOptions& out) {
  if (value.IsUndefined()) return true;
  if (!IsPlainObject(value)) return ThrowTypeError(env, std::string(method) + ": options must be an object");
  Napi::Object object = value.As<Napi::Object>();
  std::vector<std::string> keys;
  if (!OwnKeys(env, object, keys)) return false;
  for (const std::string& key : keys) {
    const unsigned which = key == "normalize"    ? unsigned{OPTION_NORMALIZE}
                           : key == "filter"     ? OPTION_FILTER
                           : key == "candidates" ? OPTION_CANDIDATES
                           : key == "terms"      ? OPTION_TERMS
                           : key == "embedding"  ? OPTION_EMBEDDING
                           : key == "fusion"     ? OPTION_FUSION
                           : key == "explain"    ? OPTION_EXPLAIN
                           : key == "minScore"   ? OPTION_MIN_SCORE
                           : key == "offset"     ? OPTION_OFFSET
                           : key == "mmr"        ? OPTION_MMR
                           : key == "groupBy"    ? OPTION_GROUP_BY
                           : key == "perGroup"   ? OPTION_PER_GROUP
                                                 : 0u;
    // An unknown key maps to 0 and a known one the method does not take has its bit missing from
    // allowed, so this one test refuses both.
    if ((which & allowed) == 0)
      return ThrowError(env, std::string(method) + " has no option " + Quoted(key), code::UNKNOWN_OPTION);
    Napi::Value v = object.Get(key);
    if (env.IsExceptionPending()) return false;
    // Comes after the name check: an undefined value is skipped, but an unknown name is refused
    // even when its value is undefined.
    if (v.IsUndefined()) continue;
    if (which == OPTION_NORMALIZE) {
      if (!v.IsBoolean()) return ThrowTypeError(env, "options.normalize must be a boolean");
      out.normalize = v.As<Napi::Boolean>().Value();
    } else if (which == OPTION_FILTER) {
      if (!ReadFilterObject(env, v, "options.filter", out.filter)) return false;
      // Kept apart from the filter itself, as {} is also a filter the caller gave.
      out.has_filter = true;
    } else if (which == OPTION_MMR) {
      if (!ReadMmr(env, v, method, out)) return false;
    } else if (which == OPTION_GROUP_BY) {
      if (!v.IsString())
        return ThrowTypeError(env, "options.groupBy must be a metadata field name, got " + Describe(v));
      if (!Wtf8Value(env, v, out.group_by)) return false;
      if (out.group_by.empty()) return ThrowError(env, "options.groupBy must not be empty", code::INVALID_ARG_VALUE);
      out.grouped = true;
    } else if (which == OPTION_PER_GROUP) {
      if (!v.IsNumber()) return ThrowTypeError(env, "options.perGroup must be a number, got " + Describe(v));
      const double x = v.As<Napi::Number>().DoubleValue();
      if (!(x >= 1) || x != std::floor(x))
        return ThrowRangeError(env, "options.perGroup must be a whole number of at least 1, got " + FormatNumber(x));
      // Capped before the cast for the same reason as mmr.candidates; so are offset and candidates
      // below.
      out.per_group = x >= 1e15 ? size_t{1000000000000000} : static_cast<size_t>(x);
      out.per_group_given = true;
    } else if (which == OPTION_EMBEDDING) {
      if (!v.IsBoolean()) return ThrowTypeError(env, "options.embedding must be a boolean");
      out.embedding = v.As<Napi::Boolean>().Value();
    } else if (which == OPTION_TERMS) {
      if (!v.IsBoolean()) return ThrowTypeError(env, "options.terms must be a boolean");
      out.terms = v.As<Napi::Boolean>().Value();
    } else if (which == OPTION_EXPLAIN) {
      if (!v.IsBoolean()) return ThrowTypeError(env, "options.explain must be a boolean");
      out.explain = v.As<Napi::Boolean>().Value();
    } else if (which == OPTION_FUSION) {
      if (!ReadFusion(env, v, out.fusion)) return false;
    } else if (which == OPTION_MIN_SCORE) {
      // OPTION_SIDE_MINIMUMS belongs to no key of its own: it only permits the object form of
      // minScore.
      if (!ReadMinScore(env, v, (allowed & OPTION_SIDE_MINIMUMS) != 0, out)) return false;
    } else if (which == OPTION_OFFSET) {
      if (!v.IsNumber()) return ThrowTypeError(env, "options.offset must be a number, got " + Describe(v));
      const double o = v.As<Napi::Number>().DoubleValue();
      if (!(o >= 0) || o != std::floor(o))
        return ThrowRangeError(env, "options.offset must be a whole number >= 0, got " + FormatNumber(o));
      out.offset = o >= 1e15 ? size_t{1000000000000000} : static_cast<size_t>(o);
    } else {
      // candidates is the one option left here, since the mask test has already refused unknown
      // keys. An option added to the table above needs its own branch, or it would be read as
      // candidates.
      if (!v.IsNumber()) return ThrowTypeError(env, "options.candidates must be a number");
      const double c = v.As<Napi::Number>().DoubleValue();
      if (!(c >= 1) || c != std::floor(c)) {
        return ThrowRangeError(env, "options.candidates must be a whole number of at least 1");
      }
      out.candidates = c >= 1e15 ? size_t{1000000000000000} : static_cast<size_t>(c);
    }
  }
  // Rules between options wait until the loop is over, because perGroup may come before groupBy in
  // the object.
  if (out.per_group_given && !out.grouped)
    return ThrowError(env, std::string(method) + ": options.perGroup needs options.groupBy", code::INVALID_ARG_VALUE);
  if (out.grouped && out.mmr)
    return ThrowError(env, std::string(method) + ": options.groupBy and options.mmr cannot be combined",
                      code::INVALID_ARG_VALUE);
  return true;
}

// A separate step, as ReadOptions does not know k. Zero means candidates was not given, since the
// reader refuses a 0 from the caller; with k 10, candidates 5 throws and 10 passes.
bool CheckCandidates(Napi::Env env, const SearchOptions& options, size_t k) {
  if (options.candidates != 0 && options.candidates < k) {
    return ThrowRangeError(env, "options.candidates (" + std::to_string(options.candidates) + ") must be at least k (" +
                                    std::to_string(k) + ")");
  }
  return true;
}

bool ReadVectorSearchOptions(Napi::Env env, Napi::Value value, SearchOptions& out) {
  // The third argument may be the normalize flag itself, and then no options object is read.
  if (value.IsBoolean()) {
    out.normalize = value.As<Napi::Boolean>().Value();
    return true;
  }
  if (Given(value) && !IsPlainObject(value)) {
    return ThrowTypeError(env,
                          "searchVector: the third argument must be a boolean (normalize) or an options object, got " +
                              Describe(value));
  }
  return ReadOptions(env, value, "searchVector",
                     OPTION_NORMALIZE | OPTION_FILTER | OPTION_EMBEDDING | OPTION_MIN_SCORE | OPTION_OFFSET |
                         OPTION_MMR | OPTION_GROUP_BY | OPTION_PER_GROUP,
                     out);
}

bool ReadSearchArguments(const Napi::CallbackInfo& info, std::string& text, SearchOptions& out) {
  Napi::Env env = info.Env();
  // Where the options object is expected: after the third argument, unless the third argument
  // turns out to be that object.
  size_t options_at = 3;
  if (info.Length() > 2) {
    Napi::Value third = info[2];
    if (third.IsString()) {
      text = third.As<Napi::String>().Utf8Value();
      if (env.IsExceptionPending()) return false;
    } else if (third.IsBoolean()) {
      // The options are read after this, so a normalize member in a fourth argument overrides the
      // flag.
      out.normalize = third.As<Napi::Boolean>().Value();
    } else if (IsPlainObject(third)) {
      options_at = 2;
    } else if (!third.IsUndefined()) {
      return ThrowTypeError(
          env, "search: the third argument must be a text, a boolean (normalize) or an options object, got " +
                   Describe(third));
    }
  }
  // Too few arguments to reach the options is a success with everything left as it was.
  return info.Length() <= options_at ||
         ReadOptions(env, info[options_at], "search",
                     OPTION_NORMALIZE | OPTION_FILTER | OPTION_CANDIDATES | OPTION_TERMS | OPTION_EMBEDDING |
                         OPTION_FUSION | OPTION_EXPLAIN | OPTION_MIN_SCORE | OPTION_SIDE_MINIMUMS | OPTION_OFFSET |
                         OPTION_MMR | OPTION_GROUP_BY | OPTION_PER_GROUP,
                     out);
}

bool ReadKeywordSearchArguments(const Napi::CallbackInfo& info, size_t& k, bool& has_k, SearchOptions& out) {
  Napi::Env env = info.Env();
  has_k = false;
  size_t options_at = 2;
  // k may be left out, with the options in its place; has_k then stays false and k is not written.
  // With a single argument, info[1] is undefined rather than an error.
  if (info.Length() > 1 && IsPlainObject(info[1])) {
    options_at = 1;
  } else if (!ReadOptionalK(env, info[1], "k", k, has_k)) {
    return false;
  }
  return info.Length() <= options_at ||
         ReadOptions(env, info[options_at], "searchBM25",
                     OPTION_FILTER | OPTION_TERMS | OPTION_EMBEDDING | OPTION_MIN_SCORE | OPTION_OFFSET, out);
}

bool ReadHybridSearchArguments(const Napi::CallbackInfo& info, double& vector_weight, double& keyword_weight,
                               SearchOptions& out) {
  Napi::Env env = info.Env();
  // Lets the loop below pick the weight by position: argument 3 is the vector weight and argument
  // 4 the keyword weight.
  double* weights[2] = {&vector_weight, &keyword_weight};
  size_t options_at = 5;
  // The first plain object ends the weights and is taken as the options, so it may stand at 3, 4
  // or 5. With 0.7 at 3 and an object at 4, only the vector weight is read and the keyword weight
  // keeps the value the caller set.
  for (size_t i = 3; i < 5 && i < info.Length(); ++i) {
    if (IsPlainObject(info[i])) {
      options_at = i;
      break;
    }
    if (!ReadNonNegative(env, info[i], i == 3 ? "vectorWeight" : "keywordWeight", *weights[i - 3], false)) return false;
  }
  // normalize is not among this method's options, so giving it is refused as unknown.
  return info.Length() <= options_at ||
         ReadOptions(env, info[options_at], "searchHybrid",
                     OPTION_FILTER | OPTION_CANDIDATES | OPTION_TERMS | OPTION_EMBEDDING | OPTION_FUSION |
                         OPTION_EXPLAIN | OPTION_MIN_SCORE | OPTION_SIDE_MINIMUMS | OPTION_OFFSET | OPTION_MMR |
                         OPTION_GROUP_BY | OPTION_PER_GROUP,
                     out);
}

}  // namespace args

}  // namespace hybridstore
