/*
 * Turns the arguments of JavaScript calls into C++ values through Node-API, and turns bad ones
 * into JavaScript errors that name the argument and what was passed. Thin wrappers over raw
 * Node-API calls sit at the bottom, readers for vectors, counts, strings and options are built on
 * them, and the document and id readers combine those. The readers return false to make the caller
 * stop at once, normally with a JavaScript exception pending. Optional values that are absent
 * leave the output as the caller set it, so defaults must be in place before the call.
 * ReadStoreOptions has to run before ReadDurableOptions and ReadScanOption, which rely on its
 * refusals.
 */
#include "node/arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "store/vector_store.h"
#include "text/tokenizer.h"

namespace hybridstore {

namespace args {

// Uses the raw call so that its status tells of a getter that threw: the exception stays pending,
// the result is false and out keeps its old value. A property that does not exist is no failure;
// it reads as undefined.
bool Get(Napi::Env env, napi_value object, const char* name, Napi::Value& out) {
  napi_value v = nullptr;
  if (napi_get_named_property(env, object, name, &v) != napi_ok) return false;
  out = Napi::Value(env, v);
  return true;
}

// Works as Get does, by index. A hole, or an index past the end, reads as undefined and succeeds,
// so callers must check the type of what they get.
bool GetElement(Napi::Env env, napi_value array, uint32_t index, Napi::Value& out) {
  napi_value v = nullptr;
  if (napi_get_element(env, array, index, &v) != napi_ok) return false;
  out = Napi::Value(env, v);
  return true;
}

// A value that is not an array fails by status alone, with no exception thrown, so callers check
// IsArray first.
bool Length(Napi::Env env, napi_value array, uint32_t& out) {
  return napi_get_array_length(env, array, &out) == napi_ok;
}

// The null test lets a caller pass on the result of a failed creation directly: the failure then
// surfaces here as false.
bool Set(Napi::Env env, napi_value object, const char* name, napi_value value) {
  return value != nullptr && napi_set_named_property(env, object, name, value) == napi_ok;
}

// The function is called with undefined as its receiver. If it throws, the exception stays pending
// and the result is false, so a caller must return to JavaScript or clear it before running more
// script.
bool Call(Napi::Env env, napi_value function, size_t argc, const napi_value* argv, Napi::Value& out) {
  napi_value undefined = nullptr, v = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return false;
  if (napi_call_function(env, undefined, function, argc, argv, &v) != napi_ok) return false;
  out = Napi::Value(env, v);
  return true;
}

// Gives the shortest digits that read back as the same double, so 0.1 comes out as 0.1 and not as
// a long expansion. Non-finite values are handled first because to_chars would spell them nan and
// inf, unlike JavaScript.
std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Negative zero also compares equal to 0, so it prints as 0 where to_chars would write -0.
  if (value == 0) return "0";
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

// Names a value for the "got ..." end of an error message. Numbers and booleans are shown by
// value; a string is named by type alone, so its content does not enter the message.
std::string Describe(Napi::Value value) {
  switch (value.Type()) {
  case napi_undefined: return "undefined";
  case napi_null: return "null";
  case napi_boolean: return value.As<Napi::Boolean>().Value() ? "true" : "false";
  case napi_number: return "the number " + FormatNumber(value.As<Napi::Number>().DoubleValue());
  case napi_string: return "a string";
  case napi_symbol: return "a symbol";
  case napi_bigint: return "a bigint";
  case napi_function: return "a function";
  default: break;
  }
  if (value.IsArray()) return "an array";
  if (value.IsTypedArray()) {
    // Indexed by napi_typedarray_type, so the order must stay that of the enum, from
    // napi_int8_array at 0 to napi_biguint64_array at 10.
    static const char* const NAMES[] = {"an Int8Array",   "a Uint8Array",    "a Uint8ClampedArray", "an Int16Array",
                                        "a Uint16Array",  "an Int32Array",   "a Uint32Array",       "a Float32Array",
                                        "a Float64Array", "a BigInt64Array", "a BigUint64Array"};
    const napi_typedarray_type type = value.As<Napi::TypedArray>().TypedArrayType();
    // An element type with a number past the end of the table gets the general name below instead
    // of an out-of-bounds read.
    if (static_cast<size_t>(type) < sizeof NAMES / sizeof NAMES[0]) return NAMES[type];
    return "a typed array";
  }
  return "an object";
}

Napi::Error NewError(Napi::Env env, ErrorType type, const std::string& message, const char* code) {
  Napi::Error error = type == ErrorType::TypeError    ? Napi::TypeError::New(env, message)
                      : type == ErrorType::RangeError ? Napi::RangeError::New(env, message)
                                                      : Napi::Error::New(env, message);
  // Set as Node sets its own: a plain, enumerable data property.
  napi_value name = nullptr;
  // If the code string cannot be made, the error is still returned, only without its code
  // property.
  if (napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &name) == napi_ok)
    napi_set_named_property(env, error.Value(), "code", name);
  return error;
}

namespace {

// Returns false in every case, so that a reader can write "return ThrowTypeError(...)". An
// exception already pending is kept: it is the earlier cause, such as what a getter threw, and a
// message made afterwards must not replace it.
bool Throw(Napi::Env env, ErrorType type, const std::string& message, const char* code) {
  if (!env.IsExceptionPending()) NewError(env, type, message, code).ThrowAsJavaScriptException();
  return false;
}

}  // namespace

bool ThrowError(Napi::Env env, const std::string& message, const char* code) {
  return Throw(env, ErrorType::Error, message, code);
}

bool ThrowTypeError(Napi::Env env, const std::string& message, const char* code) {
  return Throw(env, ErrorType::TypeError, message, code);
}

bool ThrowRangeError(Napi::Env env, const std::string& message, const char* code) {
  return Throw(env, ErrorType::RangeError, message, code);
}

// The error's code property becomes the name of the store's result, so script can tell results
// apart without parsing the message.
bool ThrowResult(Napi::Env env, ErrorCode result, const std::string& message) {
  return Throw(env, ErrorType::Error, message, error_name(result));
}

// The function test is needed because IsObject is also true for functions in node-addon-api. Null
// fails IsObject. Other built-in objects, such as a Map or a Date, still pass.
bool IsPlainObject(Napi::Value value) {
  return value.IsObject() && !value.IsArray() && !value.IsTypedArray() && !value.IsFunction() && !value.IsArrayBuffer();
}

// Reads the string as UTF-16 units and encodes them itself, because Node-API's UTF-8 conversion
// replaces a lone surrogate with U+FFFD and so loses which one it was.
bool Wtf8Value(Napi::Env env, napi_value value, std::string& out) {
  out.clear();
  size_t length = 0;
  // With a null buffer the call only reports the length, in UTF-16 units and without the
  // terminator.
  if (napi_get_value_string_utf16(env, value, nullptr, 0, &length) != napi_ok) return false;
  std::u16string units(length, u'\0');
  // The buffer size counts the terminating zero that Node-API writes, hence length + 1; that zero
  // falls on the string's own terminator. With length alone the last unit would be cut off.
  if (length != 0 && napi_get_value_string_utf16(env, value, units.data(), length + 1, &length) != napi_ok)
    return false;
  AppendWtf8(units.data(), length, out);
  return true;
}

// Grows out to the worst case, encodes in place, then shrinks it to what was written. Three bytes
// a unit suffice: a single unit takes at most 3, and a surrogate pair takes 4 for its two units.
// Earlier content of out is kept.
void AppendWtf8(const char16_t* units, size_t length, std::string& out) {
  const size_t base = out.size();
  out.resize(base + 3 * length);
  out.resize(static_cast<size_t>(WriteWtf8(units, length, out.data() + base) - out.data()));
}

// Encodes to p and returns the position after the last byte. The caller must provide room for 3 *
// length bytes, as nothing here checks the space, and no terminator is written.
char* WriteWtf8(const char16_t* units, size_t length, char* p) {
  for (size_t i = 0; i < length; ++i) {
    uint32_t cp = units[i];
    if (cp < 0x80) {
      *p++ = static_cast<char>(cp);
      continue;
    }
    // A high surrogate directly followed by a low one is joined into one code point: D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80. A surrogate without
    // its partner stays as it is and takes the three-byte form below, so D800 becomes ED A0 80.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x800) {
      *p++ = static_cast<char>(0xC0 | (cp >> 6));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (cp >> 12));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return p;
}

// The way back from WriteWtf8. Bytes without an encoded surrogate are valid UTF-8 and go to
// Node-API directly; otherwise they are decoded to UTF-16 here, since the UTF-8 call would not
// restore the lone surrogate. Continuation bytes are not verified, so the input must be
// well-formed in that encoding.
napi_status NewWtf8String(napi_env env, std::string_view bytes, napi_value* out) {
  // In UTF-8, 0xED leads only U+D000 to U+D7FF: a second byte above 0x9F is a surrogate's.
  bool surrogate = false;
  // Searching for the byte 0xED alone is enough, because continuation bytes lie in 0x80 to 0xBF
  // and can never be mistaken for it. The search ends at the first surrogate found.
  for (size_t at = bytes.find('\xED'); at != std::string_view::npos && !surrogate; at = bytes.find('\xED', at + 1))
    surrogate = at + 1 < bytes.size() && static_cast<unsigned char>(bytes[at + 1]) >= 0xA0;
  if (!surrogate) return napi_create_string_utf8(env, bytes.data(), bytes.size(), out);
  std::u16string units;
  // The byte count is an upper bound for the units: one to three bytes give one unit, and four
  // bytes give two.
  units.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p;
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut short at the end of the input stops the decoding, so the loop below never
    // reads past end; the units gathered so far are still returned.
    if (static_cast<size_t>(end - p) < length) break;
    // The mask strips the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For ED A0 80 the lead gives 0xD, and the next two bytes make it 0x360 and then
    // 0xD800.
    uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    p += length;
    if (cp < 0x10000) {
      // A lone surrogate also passes here and becomes a single unit again, which is what makes the
      // round trip exact.
      units.push_back(static_cast<char16_t>(cp));
    } else {
      // Splits the code point into its pair: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
      // give D83D and whose lower ten bits 0x200 give DE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return napi_create_string_utf16(env, units.data(), units.size(), out);
}

// Collects names and values of the enumerable own properties, leaving out symbols and inherited
// members. Names keep lone surrogates. Reading a value may run a getter, and a failure midway
// leaves out sized for the full list but only partly filled, so it must not be used after false.
bool OwnProperties(Napi::Env env, Napi::Object object, std::vector<Property>& out) {
  out.clear();
  napi_value names = nullptr;
  // Index keys such as 0 are asked for as strings, because Wtf8Value fails on a number.
  if (napi_get_all_property_names(env, object, napi_key_own_only,
                                  static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                                  napi_key_numbers_to_strings, &names) != napi_ok) {
    return ThrowError(env, "cannot list the object's properties", code::INTERNAL);
  }
  uint32_t length = 0;
  if (!Length(env, names, length)) return false;
  out.resize(length);
  for (uint32_t i = 0; i < length; ++i) {
    Napi::Value key;
    if (!GetElement(env, names, i, key) || !Wtf8Value(env, key, out[i].name)) return false;
    // By the key itself: a name holding NUL must not be cut at it.
    napi_value value = nullptr;
    if (napi_get_property(env, object, key, &value) != napi_ok) return false;
    out[i].value = Napi::Value(env, value);
  }
  return true;
}

// Lists the same names as OwnProperties but does not read the values, so no getter runs. Names
// come through Utf8Value, which does not keep lone surrogates; that is enough for comparing them
// with known option names.
bool OwnKeys(Napi::Env env, Napi::Object object, std::vector<std::string>& keys) {
  napi_value names = nullptr;
  if (napi_get_all_property_names(env, object, napi_key_own_only,
                                  static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                                  napi_key_numbers_to_strings, &names) != napi_ok) {
    return ThrowError(env, "cannot list the object's properties", code::INTERNAL);
  }
  Napi::Array array(env, names);
  const uint32_t length = array.Length();
  // The wrapper classes report a failure as a pending exception and still return a value, so that
  // value must not be used before this check.
  if (env.IsExceptionPending()) return false;
  keys.clear();
  for (uint32_t i = 0; i < length; ++i) {
    Napi::Value key = array.Get(i);
    if (env.IsExceptionPending()) return false;
    keys.push_back(key.As<Napi::String>().Utf8Value());
    if (env.IsExceptionPending()) return false;
  }
  return true;
}

// Converts to float32 and does not itself refuse values that are not finite: it records the first
// one in not_finite, if given, for the caller to judge after its own checks. With a null
// not_finite they pass unnoticed.
bool ReadVector(Napi::Env env, Napi::Value value, const char* name, std::vector<float>& out, NotFinite* not_finite) {
  out.clear();
  // The first value whose float32 is not finite, as it was given.
  auto note = [&](size_t i, double given) {
    // The test is on the converted float, the record on the number given: 1e39 in a Float64Array
    // becomes infinity as a float, and the message can then still say 1e+39. The record must start
    // with index NONE, or nothing is noted.
    if (not_finite != nullptr && not_finite->index == NotFinite::NONE && !std::isfinite(out[i])) {
      not_finite->index = i;
      not_finite->value = given;
    }
  };
  // The int8 type merely fills in for values that are no typed array, on which TypedArrayType must
  // not be called. Real Int8Arrays match neither float branch and are refused at the end.
  const napi_typedarray_type type =
      value.IsTypedArray() ? value.As<Napi::TypedArray>().TypedArrayType() : napi_int8_array;
  if (value.IsTypedArray() && type == napi_float32_array) {
    Napi::Float32Array a = value.As<Napi::Float32Array>();
    out.assign(a.Data(), a.Data() + a.ElementLength());
    for (size_t i = 0; i < out.size(); ++i) note(i, out[i]);
  } else if (value.IsTypedArray() && type == napi_float64_array) {
    Napi::Float64Array a = value.As<Napi::Float64Array>();
    out.resize(a.ElementLength());
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<float>(a.Data()[i]);
      note(i, a.Data()[i]);
    }
  } else if (value.IsArray()) {
    uint32_t length = 0;
    if (!Length(env, value, length)) return false;
    out.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
      Napi::Value element;
      if (!GetElement(env, value, i, element)) return false;
      // Holes arrive as undefined and are refused here by index. The same happens if a getter
      // shortens the array during the loop, since length was read once before it.
      if (!element.IsNumber()) {
        return ThrowTypeError(env, std::string(name) + "[" + std::to_string(i) + "] must be a number, got " +
                                       Describe(element));
      }
      const double given = element.As<Napi::Number>().DoubleValue();
      out.push_back(static_cast<float>(given));
      note(i, given);
    }
  } else {
    ThrowTypeError(env, std::string(name) + " must be a Float32Array, a Float64Array or an array of numbers, got " +
                            Describe(value));
    return false;
  }
  return true;
}

// The second half of ReadVector's finiteness check, kept apart so that callers can report a wrong
// length first. A record still at NONE means that no bad value was met.
bool CheckFinite(Napi::Env env, const char* name, const NotFinite& not_finite) {
  if (not_finite.index == NotFinite::NONE) return true;
  return ThrowRangeError(env, std::string(name) + "[" + std::to_string(not_finite.index) +
                                  "] is not finite as a float32: " + FormatNumber(not_finite.value));
}

bool ReadQuery(Napi::Env env, Napi::Value value, const char* name, size_t dimension, std::vector<float>& out) {
  NotFinite not_finite;
  if (!ReadVector(env, value, name, out, &not_finite)) return false;
  // The length is judged before finiteness, so a vector that is wrong in both ways gets the
  // dimension error and its code.
  if (out.size() != dimension) {
    return ThrowRangeError(env,
                           std::string(name) + " has " + std::to_string(out.size()) +
                               " values but the store's dimension is " + std::to_string(dimension),
                           error_name(EMBEDDING_DIMENSION_MISMATCH));
  }
  return CheckFinite(env, name, not_finite);
}

// Sets given to tell an absent value from a number; when it is false, out is untouched and the
// call succeeds.
bool ReadOptionalK(Napi::Env env, Napi::Value value, const char* name, size_t& out, bool& given) {
  given = Given(value);
  if (!given) return true;
  if (!value.IsNumber()) {
    ThrowTypeError(env, std::string(name) + " must be a number, got " + Describe(value));
    return false;
  }
  const double k = value.As<Napi::Number>().DoubleValue();
  // Written as a negated comparison so that NaN, which fails every comparison, is refused too. 2.5
  // differs from its truncation and is refused, while negative zero passes as 0.
  if (!(k >= 0) || std::isinf(k) || std::trunc(k) != k) {
    ThrowRangeError(env, std::string(name) + " must be a non-negative integer, got " + FormatNumber(k));
    return false;
  }
  // A huge k is clamped, not refused. With a 64-bit size_t the limit rounds up to 2^63 as a
  // double, so the test must be >=: any double below it fits a size_t, whereas casting something
  // like 1e300 would be undefined behaviour.
  constexpr double LIMIT = static_cast<double>(std::numeric_limits<size_t>::max() / 2);
  out = k >= LIMIT ? std::numeric_limits<size_t>::max() / 2 : static_cast<size_t>(k);
  return true;
}

// ReadOptionalK with absence turned into an error; out is then left unchanged.
bool ReadK(Napi::Env env, Napi::Value value, const char* name, size_t& out) {
  bool given = false;
  if (!ReadOptionalK(env, value, name, out, given)) return false;
  if (!given) {
    ThrowTypeError(env, std::string(name) + " must be a number, got undefined");
    return false;
  }
  return true;
}

// Nothing is coerced: 0 or the string 'false' is an error, not false. An absent value leaves out
// at the caller's default.
bool ReadOptionalBoolean(Napi::Env env, Napi::Value value, const char* name, bool& out) {
  if (!Given(value)) return true;
  if (!value.IsBoolean()) {
    ThrowTypeError(env, std::string(name) + " must be a boolean, got " + Describe(value));
    return false;
  }
  out = value.As<Napi::Boolean>().Value();
  return true;
}

// Checks the type alone. NaN and the infinities pass, so a caller that needs a range must test it,
// as ReadNonNegative does.
bool ReadNumber(Napi::Env env, Napi::Value value, const char* name, double& out) {
  if (!value.IsNumber()) {
    ThrowTypeError(env, std::string(name) + " must be a number, got " + Describe(value));
    return false;
  }
  out = value.As<Napi::Number>().DoubleValue();
  return true;
}

// When required is true, an absent value goes on to ReadNumber, which refuses it as not a number.
// out is written only after the range test, so a refused value never reaches it.
bool ReadNonNegative(Napi::Env env, Napi::Value value, const char* name, double& out, bool required) {
  if (!required && !Given(value)) return true;
  double v = 0;
  if (!ReadNumber(env, value, name, v)) return false;
  if (!std::isfinite(v) || v < 0) {
    ThrowRangeError(env, std::string(name) + " must be a finite number >= 0, got " + FormatNumber(v));
    return false;
  }
  out = v;
  return true;
}

bool ReadString(Napi::Env env, Napi::Value value, const char* name, std::string& out) {
  if (!value.IsString()) {
    ThrowTypeError(env, std::string(name) + " must be a string, got " + Describe(value));
    return false;
  }
  out = value.As<Napi::String>().Utf8Value();
  return !env.IsExceptionPending();
}

bool ReadId(Napi::Env env, Napi::Value value, const char* name, std::string& out) {
  if (!value.IsString()) {
    ThrowTypeError(env, std::string(name) + " must be a string, got " + Describe(value));
    return false;
  }
  return Wtf8Value(env, value, out) && !env.IsExceptionPending();
}

bool ReadPath(Napi::Env env, Napi::Value value, const char* name, std::string& out) {
  if (!ReadString(env, value, name, out)) return false;
  // C file calls read a path up to its first zero byte, so 'a\0b' would quietly name the file 'a'.
  if (out.find('\0') != std::string::npos) {
    ThrowTypeError(env, std::string(name) + " must be a string without null bytes", code::INVALID_ARG_VALUE);
    return false;
  }
  return true;
}

// Accepts one flat typed array holding the queries back to back, or an array with one vector per
// query. In the second form ReadQuery checks each vector under a name such as queries[2], so the
// error tells which one failed.
bool ReadQueries(Napi::Env env, Napi::Value value, size_t dimension, std::vector<std::vector<float>>& out) {
  out.clear();
  if (value.IsTypedArray()) {
    std::vector<float> flat;
    NotFinite not_finite;
    if (!ReadVector(env, value, "queries", flat, &not_finite)) return false;
    // Dimension 0 is split off to avoid a division by zero; then only an empty array is accepted.
    // With dimension 3, six values make two queries, [0, 3) and [3, 6), and seven are refused.
    if (dimension == 0 ? !flat.empty() : flat.size() % dimension != 0) {
      return ThrowRangeError(env,
                             "searchVectorBatch: queries has " + std::to_string(flat.size()) +
                                 " values, not a multiple of the store's dimension " + std::to_string(dimension),
                             error_name(EMBEDDING_DIMENSION_MISMATCH));
    }
    if (!CheckFinite(env, "queries", not_finite)) return false;
    const size_t count = dimension == 0 ? 0 : flat.size() / dimension;
    for (size_t q = 0; q < count; ++q)
      out.emplace_back(flat.begin() + q * dimension, flat.begin() + (q + 1) * dimension);
    return true;
  }
  if (!value.IsArray()) {
    return ThrowTypeError(env, "searchVectorBatch: queries must be an array of query vectors or one Float32Array");
  }
  Napi::Array list = value.As<Napi::Array>();
  const uint32_t length = list.Length();
  if (env.IsExceptionPending()) return false;
  out.resize(length);
  for (uint32_t i = 0; i < length; ++i) {
    Napi::Value q = list.Get(i);
    if (env.IsExceptionPending()) return false;
    const std::string name = "queries[" + std::to_string(i) + "]";
    if (!ReadQuery(env, q, name.c_str(), dimension, out[i])) return false;
  }
  return true;
}

// A string is stored whole in text, an array element by element in list, and is_list tells them
// apart even when the array is empty. Elements are appended and is_list is never reset, so out
// should be a fresh object.
bool ReadTerms(Napi::Env env, Napi::Value value, QueryWords& out) {
  if (value.IsString()) {
    out.text = value.As<Napi::String>().Utf8Value();
    return true;
  }
  if (!value.IsArray())
    return ThrowTypeError(env, "query must be a string or an array of strings, got " + Describe(value));
  out.is_list = true;
  return ForEachElement(env, value, [&](uint32_t i, Napi::Value element) {
    if (!element.IsString()) {
      return ThrowTypeError(env, "query[" + std::to_string(i) + "] must be a string, got " + Describe(element));
    }
    out.list.push_back(element.As<Napi::String>().Utf8Value());
    return !env.IsExceptionPending();
  });
}

namespace {

// More threads than this is a mistake, not a machine.
constexpr double MAX_THREADS = 1024;
// 2^53 - 1, the largest whole number up to which doubles represent each integer without sharing;
// beyond it a count given in JavaScript may already have been rounded.
constexpr double MAX_SAFE_INTEGER = 9007199254740991.0;

// An optional whole-number option of the constructor's options object, within [min, max].
bool ReadCountOption(Napi::Env env, Napi::Object options, const char* name, double min, double max, size_t& out) {
  Napi::Value value = options.Get(name);
  if (env.IsExceptionPending()) return false;
  // Only undefined counts as absent here and leaves the default in out; null is refused as not a
  // number.
  if (value.IsUndefined()) return true;
  if (!value.IsNumber()) return ThrowTypeError(env, std::string(name) + " must be a number");
  const double v = value.As<Napi::Number>().DoubleValue();
  // The range test comes first because it rejects NaN and makes the cast to uint64_t well defined;
  // min must therefore not be negative. The cast then exposes fractions: 2.5 becomes 2, which
  // differs from it.
  if (!(v >= min && v <= max) || v != static_cast<double>(static_cast<uint64_t>(v))) {
    char message[128];
    std::snprintf(message, sizeof message, "%s must be an integer from %.0f to %.0f", name, min, max);
    return ThrowRangeError(env, message);
  }
  out = static_cast<size_t>(v);
  return true;
}

// For an unknown name the returned mode is just a filler, so the caller must test known before
// relying on it.
LoadMode ModeOf(const std::string& name, bool& known) {
  known = true;
  if (name == "adaptive") return LoadMode::Adaptive;
  if (name == "mmap") return LoadMode::MMap;
  known = false;
  return LoadMode::Adaptive;
}

// An options object names only what `method` knows: a misspelt option would
// otherwise be ignored without a word.
bool CheckOptionNames(Napi::Env env, Napi::Object options, const char* method,
                      std::initializer_list<const char*> known) {
  std::vector<std::string> keys;
  if (!OwnKeys(env, options, keys)) return false;
  for (const std::string& key : keys) {
    if (std::find_if(known.begin(), known.end(), [&key](const char* k) { return key == k; }) == known.end()) {
      return ThrowError(env, std::string(method) + " has no option " + Quoted(key), code::UNKNOWN_OPTION);
    }
  }
  return true;
}

// The constructor's "analyzer" option: 'english', another Snowball language's
// name, or { language, stopWords, removeDiacritics }; null when not given.
bool ReadAnalyzerOption(Napi::Env env, Napi::Object options, std::shared_ptr<const Analyzer>& out) {
  Napi::Value value;
  if (!Get(env, options, "analyzer", value)) return false;
  if (value.IsUndefined()) return true;
  const char* const SHAPE = "analyzer must be a language name such as 'english' or an object { language, stopWords, "
                            "removeDiacritics }, got ";
  AnalyzerConfig config;
  // 'english' brings its full preset, while another name sets just the language on a default
  // configuration. The name is not checked here; a configuration the Analyzer constructor rejects
  // is reported further down.
  auto defaults_for = [](const std::string& language) {
    if (language == "english") return AnalyzerConfig::english();
    AnalyzerConfig c;
    c.language = language;
    return c;
  };
  if (value.IsString()) {
    config = defaults_for(value.As<Napi::String>().Utf8Value());
  } else if (IsPlainObject(value)) {
    Napi::Object object = value.As<Napi::Object>();
    std::vector<std::string> keys;
    if (!OwnKeys(env, object, keys)) return false;
    // Names are checked before any value is read, so a misspelt member is reported even when
    // another member has a bad value.
    for (const std::string& key : keys) {
      if (key != "language" && key != "stopWords" && key != "removeDiacritics") {
        ThrowTypeError(env, "analyzer has no option '" + key + "' (language, stopWords, removeDiacritics)",
                       code::UNKNOWN_OPTION);
        return false;
      }
    }
    Napi::Value language;
    if (!Get(env, object, "language", language)) return false;
    if (!language.IsString()) {
      ThrowTypeError(env, "analyzer.language must be a string, got " + Describe(language));
      return false;
    }
    // The language's defaults must be set first: stopWords and removeDiacritics below override
    // them one by one, and assigning config later would undo both.
    config = defaults_for(language.As<Napi::String>().Utf8Value());
    Napi::Value stop_words;
    if (!Get(env, object, "stopWords", stop_words)) return false;
    if (!stop_words.IsUndefined()) {
      if (!stop_words.IsArray()) {
        ThrowTypeError(env, "analyzer.stopWords must be an array of strings, got " + Describe(stop_words));
        return false;
      }
      // A given list replaces the language's own stop words rather than adding to them, so an
      // empty array turns them off.
      config.stop_words.clear();
      const bool read = ForEachElement(env, stop_words, [&](uint32_t i, Napi::Value word) {
        if (!word.IsString()) {
          return ThrowTypeError(env, "analyzer.stopWords[" + std::to_string(i) + "] must be a string, got " +
                                         Describe(word));
        }
        config.stop_words.push_back(word.As<Napi::String>().Utf8Value());
        return true;
      });
      if (!read) return false;
    }
    Napi::Value diacritics;
    if (!Get(env, object, "removeDiacritics", diacritics)) return false;
    if (!diacritics.IsUndefined()) {
      if (!diacritics.IsBoolean()) {
        ThrowTypeError(env, "analyzer.removeDiacritics must be a boolean, got " + Describe(diacritics));
        return false;
      }
      config.remove_diacritics = diacritics.As<Napi::Boolean>().Value();
    }
  } else {
    ThrowTypeError(env, SHAPE + Describe(value));
    return false;
  }
  // C++ exceptions must not travel through the Node-API boundary, so a rejected configuration and
  // a lack of memory both become JavaScript errors here.
  try {
    out = std::make_shared<const Analyzer>(std::move(config));
  } catch (const std::invalid_argument& e) {
    ThrowRangeError(env, std::string("analyzer: ") + e.what(), code::INVALID_ARG_VALUE);
    return false;
  } catch (const std::bad_alloc&) {
    ThrowResult(env, MEMORY_ALLOCATION_FAILED, "Out of memory");
    return false;
  }
  return true;
}

}  // namespace

bool ReadDimension(Napi::Env env, Napi::Value value, size_t& out) {
  if (!value.IsNumber()) return ThrowTypeError(env, "dimension must be a number, got " + Describe(value));
  const double d = value.As<Napi::Number>().DoubleValue();
  // The negated range test also refuses NaN. What passes is a whole number no greater than
  // MAX_DIMENSION, so the cast below is exact.
  if (!(d >= 1 && d <= static_cast<double>(MAX_DIMENSION)) || std::trunc(d) != d) {
    return ThrowRangeError(env, "dimension must be a whole number from 1 to " + std::to_string(MAX_DIMENSION) +
                                    ", got " + FormatNumber(d));
  }
  out = static_cast<size_t>(d);
  return true;
}

// open's map and verify.
static bool ReadMapOptions(Napi::Env env, Napi::Object options, StoreOptions& out) {
  Napi::Value map, verify;
  return Get(env, options, "map", map) && ReadOptionalBoolean(env, map, "options.map", out.map) &&
         Get(env, options, "verify", verify) && ReadOptionalBoolean(env, verify, "options.verify", out.verify);
}

// for_open widens the set of accepted names and reads map and verify as well. The names scan,
// journal, sync, dimension and checkpointBytes are merely allowed here; their values are read by
// ReadScanOption and ReadDurableOptions, which the caller must run too.
bool ReadStoreOptions(Napi::Env env, Napi::Value value, StoreOptions& out, bool for_open) {
  if (value.IsEmpty() || value.IsUndefined()) return true;
  if (!value.IsObject()) return ThrowTypeError(env, "options must be an object");
  Napi::Object options = value.As<Napi::Object>();
  Napi::Value log_value, embedding_text_value;
  // The chain stops at the first step that fails, so the pending error belongs to that step. Names
  // come first, so a misspelt option is reported before any bad value; options read before the
  // failure have already changed out.
  return (for_open ? CheckOptionNames(env, options, "open",
                                      {"capacity", "threads", "log", "scan", "filterMemory", "embeddingText",
                                       "analyzer", "journal", "sync", "dimension", "checkpointBytes", "map", "verify"})
                   : CheckOptionNames(
                         env, options, "VectorStore",
                         {"capacity", "threads", "log", "scan", "filterMemory", "embeddingText", "analyzer"})) &&
         ReadCountOption(env, options, "capacity", 1, static_cast<double>(VectorStore::MAX_CAPACITY), out.capacity) &&
         ReadCountOption(env, options, "threads", 1, MAX_THREADS, out.threads) && Get(env, options, "log", log_value) &&
         ReadOptionalBoolean(env, log_value, "options.log", out.log) &&
         ReadCountOption(env, options, "filterMemory", 0, MAX_SAFE_INTEGER, out.filter_memory) &&
         Get(env, options, "embeddingText", embedding_text_value) &&
         ReadOptionalBoolean(env, embedding_text_value, "options.embeddingText", out.embedding_text) &&
         ReadAnalyzerOption(env, options, out.analyzer) && (!for_open || ReadMapOptions(env, options, out));
}

// Reads the options that need journal: true. Without it, giving one of them is an error instead of
// being ignored, and out keeps its other defaults.
bool ReadDurableOptions(Napi::Env env, Napi::Value value, DurableArguments& out) {
  if (!Given(value) || !value.IsObject()) return true;  // ReadStoreOptions has refused what is not an object
  Napi::Object options = value.As<Napi::Object>();
  Napi::Value journal, sync, dimension, bytes;
  if (!Get(env, options, "journal", journal) || !ReadOptionalBoolean(env, journal, "options.journal", out.journal) ||
      !Get(env, options, "sync", sync) || !Get(env, options, "dimension", dimension) ||
      !Get(env, options, "checkpointBytes", bytes))
    return false;
  if (!out.journal) {
    // Picks the first one given, in this order, so the message names a single option even if
    // several are present.
    const char* alone = Given(sync)        ? "sync"
                        : Given(dimension) ? "dimension"
                        : Given(bytes)     ? "checkpointBytes"
                                           : nullptr;
    if (alone != nullptr)
      return ThrowTypeError(env,
                            std::string("options.") + alone + " is an option of a durable store: give journal: true",
                            code::INVALID_ARG_VALUE);
    return true;
  }
  if (Given(sync)) {
    // A value that is no string leaves name empty, and the test below checks the type separately.
    // This also picks the error code: a wrong string is an invalid value, anything else an invalid
    // type.
    const std::string name = sync.IsString() ? sync.As<Napi::String>().Utf8Value() : std::string();
    if (env.IsExceptionPending()) return false;
    if (!sync.IsString() || (name != "always" && name != "os")) {
      return ThrowTypeError(
          env, "options.sync must be 'always' or 'os', got " + (sync.IsString() ? "'" + name + "'" : Describe(sync)),
          sync.IsString() ? code::INVALID_ARG_VALUE : code::INVALID_ARG_TYPE);
    }
    out.sync = name == "os" ? JournalSync::OS : JournalSync::ALWAYS;
  }
  if (Given(dimension) && !ReadDimension(env, dimension, out.dimension)) return false;
  return ReadCountOption(env, options, "checkpointBytes", 1, MAX_SAFE_INTEGER, out.checkpoint_bytes);
}

// Leaves scan as it was when the option is absent, so the caller's preset decides. Any name but
// the two listed is an error, with the code chosen by whether a string was given.
bool ReadScanOption(Napi::Env env, Napi::Value value, VectorScan& scan) {
  if (!Given(value) || !value.IsObject()) return true;  // ReadStoreOptions has refused what is not an object
  Napi::Value given;
  if (!Get(env, value.As<Napi::Object>(), "scan", given)) return false;
  if (!Given(given)) return true;
  const std::string name = given.IsString() ? given.As<Napi::String>().Utf8Value() : std::string();
  if (env.IsExceptionPending()) return false;
  if (given.IsString() && (name == "float32" || name == "int8")) {
    scan = name == "int8" ? VectorScan::INT8 : VectorScan::FLOAT32;
    return true;
  }
  return ThrowTypeError(
      env, "options.scan must be 'float32' or 'int8', got " + (given.IsString() ? "'" + name + "'" : Describe(given)),
      given.IsString() ? code::INVALID_ARG_VALUE : code::INVALID_ARG_TYPE);
}

// on_progress is set to undefined first, so a caller never sees an empty Napi::Value, even when
// there are no options. mode changes only if the option is given, and may already be overwritten
// when the call fails on an unknown name.
bool ReadLoadOptions(Napi::Env env, Napi::Value options, LoadMode& mode, Napi::Value& on_progress) {
  on_progress = env.Undefined();
  if (!Given(options)) return true;
  if (!options.IsObject()) return ThrowTypeError(env, "options must be an object, got " + Describe(options));
  if (!CheckOptionNames(env, options.As<Napi::Object>(), "loadDirAsync", {"mode", "onProgress"})) return false;
  Napi::Value mode_value;
  if (!Get(env, options, "mode", mode_value)) return false;
  if (Given(mode_value)) {
    // Stays false for a value that is not a string, so wrong types and unknown names share the
    // error below.
    bool known = false;
    if (mode_value.IsString()) mode = ModeOf(mode_value.As<Napi::String>().Utf8Value(), known);
    if (!known) {
      return ThrowTypeError(
          env,
          "options.mode must be 'adaptive' or 'mmap', got " +
              (mode_value.IsString() ? "'" + mode_value.As<Napi::String>().Utf8Value() + "'" : Describe(mode_value)),
          mode_value.IsString() ? code::INVALID_ARG_VALUE : code::INVALID_ARG_TYPE);
    }
  }
  if (!Get(env, options, "onProgress", on_progress)) return false;
  if (Given(on_progress) && !on_progress.IsFunction()) {
    return ThrowTypeError(env, "options.onProgress must be a function, got " + Describe(on_progress));
  }
  return true;
}

// Every member of the metadata but its "embedding", as JSON.stringify writes
// them (toJSON and all), without the braces; empty when there is none. The
// embedding is dropped from the object that stringify actually writes, which
// is toJSON's result when there is one.
const char* const TO_FLOAT32_SOURCE = R"((function (values) {
  const out = new Float32Array(values.length);
  let i = 0;
  for (; i < values.length; i++) {
    const v = values[i];
    if (typeof v !== 'number' || i >= out.length) return undefined;
    out[i] = v;
  }
  return i === out.length ? out : undefined;
}))";

// JSON.stringify first calls the replacer for the root, after its toJSON, and that value is kept
// as top. Comparing this with top limits the omission to the outermost level, so a nested
// 'embedding' survives: {"a":1,"embedding":[2]} yields "a":1 without braces. An empty object or a
// result that is no object yields an empty string.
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

namespace {

bool OtherMetadataJson(Napi::Env env, Napi::Value metadata, std::string& out) {
  out.clear();
  // The helper functions live in the data of this module instance, so each environment, such as a
  // worker thread, uses its own.
  ModuleData* data = env.GetInstanceData<ModuleData>();
  if (data == nullptr || data->other_members.IsEmpty())
    return ThrowError(env, "Internal error: module not initialised", code::INTERNAL);
  Napi::Value text;
  napi_value argv[1] = {metadata};
  // toJSON methods and getters of the metadata run in this call; if one throws, its exception
  // stays pending and the document is refused.
  if (!Call(env, data->other_members.Value(), 1, argv, text)) return false;
  out = text.As<Napi::String>().Utf8Value();
  return !env.IsExceptionPending();
}

// A document's own string property; TypeErrors name it. An id is read as ReadId reads it.
bool ReadDocumentString(Napi::Env env, Napi::Object document, const char* name, std::string& out, bool id = false) {
  Napi::Value value;
  if (!Get(env, document, name, value)) return false;
  if (value.IsUndefined())
    return ThrowTypeError(env, std::string(ADD_ERROR) + "missing string property '" + name + "'");
  if (!value.IsString()) {
    return ThrowTypeError(env,
                          std::string(ADD_ERROR) + "property '" + name + "' must be a string, got " + Describe(value));
  }
  if (id) return Wtf8Value(env, value, out) && !env.IsExceptionPending();
  out = value.As<Napi::String>().Utf8Value();
  return !env.IsExceptionPending();
}

// An array of numbers as float32 values, converted by one JavaScript call;
// false, with nothing pending, for anything else (a non-number, a value
// beyond the float range, a length that changed), which the element by
// element path then reads and names.
bool FastFloat32(Napi::Env env, Napi::Value array, std::vector<float>& out) {
  ModuleData* data = env.GetInstanceData<ModuleData>();
  if (data == nullptr || data->to_float32.IsEmpty()) return false;
  napi_value argv[1] = {array};
  Napi::Value converted;
  // The helper returns undefined for input it cannot convert, which is no typed array and so ends
  // the fast path. If it threw instead, the exception is still pending and the caller has to look
  // for it.
  if (!Call(env, data->to_float32.Value(), 1, argv, converted) || !converted.IsTypedArray()) return false;
  Napi::Float32Array a = converted.As<Napi::Float32Array>();
  out.assign(a.Data(), a.Data() + a.ElementLength());
  for (float v : out) {
    // A number beyond the float range, such as 1e39, has become infinity in the Float32Array.
    // Giving up here lets the slower path find its index and the number as it was given; out holds
    // unusable values by then.
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// metadata.embedding as float32 values, each exactly the float32 of the number given.
bool ReadEmbedding(Napi::Env env, Napi::Value embedding, std::vector<float>& out) {
  // A Float32Array is copied, a plain array is tried in one call and then, if that fails, element
  // by element for an exact message. Other typed arrays, Float64Array among them, are refused,
  // unlike in ReadVector.
  const std::string field = "'metadata.embedding'";
  if (embedding.IsUndefined()) {
    return ThrowTypeError(env, std::string(ADD_ERROR) + "missing property " + field +
                                   " (an array of numbers or a Float32Array)");
  }
  if (embedding.IsTypedArray() && embedding.As<Napi::TypedArray>().TypedArrayType() == napi_float32_array) {
    Napi::Float32Array a = embedding.As<Napi::Float32Array>();
    out.assign(a.Data(), a.Data() + a.ElementLength());
  } else if (embedding.IsArray() && FastFloat32(env, embedding, out)) {
    // Every element a number that fits a float32: copied in one call.
  } else if (embedding.IsArray()) {
    // A getter that threw during the fast attempt has left its exception pending; running the
    // elements again would hide it or fail in confusing ways.
    if (env.IsExceptionPending()) return false;
    // Needed because the fast attempt may have filled out before it met a value that is not
    // finite.
    out.clear();
    const bool read = ForEachElement(env, embedding, [&](uint32_t i, Napi::Value element) {
      if (!element.IsNumber()) {
        return ThrowTypeError(env, std::string(ADD_ERROR) + "'metadata.embedding[" + std::to_string(i) +
                                       "]' must be a number, got " + Describe(element));
      }
      out.push_back(static_cast<float>(element.As<Napi::Number>().DoubleValue()));
      if (!std::isfinite(out.back())) {
        return ThrowRangeError(
            env, std::string(ADD_ERROR) + "'metadata.embedding[" + std::to_string(i) +
                     "]' is not finite as a float32: " + FormatNumber(element.As<Napi::Number>().DoubleValue()));
      }
      return true;
    });
    if (!read) return false;
  } else {
    return ThrowTypeError(env, std::string(ADD_ERROR) + field + " must be an array of numbers or a Float32Array, got " +
                                   Describe(embedding));
  }
  // Matters for the Float32Array branch, which copies without looking; both array paths have
  // already refused such values.
  for (size_t i = 0; i < out.size(); ++i) {
    if (!std::isfinite(out[i])) {
      return ThrowRangeError(env, std::string(ADD_ERROR) + "'metadata.embedding[" + std::to_string(i) +
                                      "]' is not finite as a float32: " + FormatNumber(out[i]));
    }
  }
  return true;
}

}  // namespace

// Members are read in a fixed order, id, text, embedding, then the rest, and the first failure
// decides the error. The embedding comes from the metadata object itself, while other_members
// reflects its toJSON if it has one.
bool ReadDocument(Napi::Env env, Napi::Value value, DocumentArgument& out) {
  if (!value.IsObject()) {
    return ThrowTypeError(env, std::string(ADD_ERROR) + "the document must be an object, got " + Describe(value));
  }
  Napi::Object document = value.As<Napi::Object>();
  if (!ReadDocumentString(env, document, "id", out.id, true) || !ReadDocumentString(env, document, "text", out.text)) {
    return false;
  }
  Napi::Value metadata;
  if (!Get(env, document, "metadata", metadata)) return false;
  if (!metadata.IsObject()) {
    return ThrowTypeError(env, std::string(ADD_ERROR) +
                                   (metadata.IsUndefined()
                                        ? std::string("missing object property 'metadata'")
                                        : "property 'metadata' must be an object, got " + Describe(metadata)));
  }
  Napi::Value embedding;
  if (!Get(env, metadata, "embedding", embedding)) return false;
  return ReadEmbedding(env, embedding, out.embedding) && OtherMetadataJson(env, metadata, out.other_members);
}

// batch reports whether an array was passed, which the size of out cannot tell for one document.
// Documents are appended, and after a failure out still holds the earlier ones and a partly read
// last one, so it must be discarded.
bool ReadDocuments(Napi::Env env, Napi::Value value, std::vector<DocumentArgument>& out, bool& batch) {
  batch = value.IsArray();
  if (!batch) {
    out.emplace_back();
    return ReadDocument(env, value, out.back());
  }
  return ForEachElement(env, value, [&](uint32_t i, Napi::Value element) {
    out.emplace_back();
    if (ReadDocument(env, element, out.back())) return true;
    // The message of addDocument, with the document's place in the batch.
    if (env.IsExceptionPending()) {
      // The pending exception is taken off, edited and thrown again as the same error object, so
      // its class and code property survive.
      Napi::Error error = env.GetAndClearPendingException();
      std::string message = error.Message();
      const size_t prefix = std::char_traits<char>::length(ADD_ERROR);
      // Only messages made by this reader start with ADD_ERROR. The place goes right after that
      // prefix: for the third element, "missing string property 'id'" becomes "documents[2]:
      // missing string property 'id'". Errors thrown by the caller's own getters keep their text.
      if (message.compare(0, prefix, ADD_ERROR) == 0) message.insert(prefix, "documents[" + std::to_string(i) + "]: ");
      error.Set("message", Napi::String::New(env, message));
      error.ThrowAsJavaScriptException();
    }
    return false;
  });
}

// A single string becomes a list of one, so the caller can treat both forms alike. Ids are read as
// ReadId reads them, lone surrogates kept, so they match the ids stored by ReadDocument;
// duplicates are passed on as given.
bool ReadIds(Napi::Env env, Napi::Value value, const char* method, std::vector<std::string>& out) {
  if (value.IsString()) {
    out.emplace_back();
    return Wtf8Value(env, value, out.back()) && !env.IsExceptionPending();
  }
  if (!value.IsArray()) {
    return ThrowTypeError(env,
                          std::string(method) + ": id must be a string or an array of strings, got " + Describe(value));
  }
  return ForEachElement(env, value, [&](uint32_t i, Napi::Value element) {
    if (!element.IsString()) {
      return ThrowTypeError(env, std::string(method) + ": ids[" + std::to_string(i) + "] must be a string, got " +
                                     Describe(element));
    }
    out.emplace_back();
    return Wtf8Value(env, element, out.back()) && !env.IsExceptionPending();
  });
}

}  // namespace args

}  // namespace hybridstore
