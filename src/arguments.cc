/*
 * Turns Node-API values into C++ values and wraps the raw Node-API calls so that their failure
 * comes back as false. The readers check the JavaScript type first, then the range, and build
 * their messages from Describe and FormatNumber before handing them to the two throw helpers. Some
 * lean on others: ReadK on ReadOptionalK, ReadNonNegative on ReadNumber, ReadPath on ReadString.
 * No state is kept between calls, so a caller has only to stop at the first false.
 */
#include "arguments.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace hybridstore {

namespace args {

// An absent property is no failure: Node-API yields undefined for it and this returns true. On
// false, out is left as it was.
bool Get(Napi::Env env, napi_value object, const char* name, Napi::Value& out) {
  napi_value v = nullptr;
  if (napi_get_named_property(env, object, name, &v) != napi_ok) return false;
  out = Napi::Value(env, v);
  return true;
}

bool GetElement(Napi::Env env, napi_value array, uint32_t index, Napi::Value& out) {
  napi_value v = nullptr;
  if (napi_get_element(env, array, index, &v) != napi_ok) return false;
  out = Napi::Value(env, v);
  return true;
}

bool Length(Napi::Env env, napi_value array, uint32_t& out) {
  return napi_get_array_length(env, array, &out) == napi_ok;
}

// The null check lets a caller pass on the result of a failed creation unchecked: it ends as false
// here without reaching Node-API.
bool Set(Napi::Env env, napi_value object, const char* name, napi_value value) {
  return value != nullptr && napi_set_named_property(env, object, name, value) == napi_ok;
}

// The function runs with undefined as its receiver. If it throws, napi_call_function does not
// return napi_ok, so out stays untouched and the exception stays pending.
bool Call(Napi::Env env, napi_value function, size_t argc, const napi_value* argv, Napi::Value& out) {
  napi_value undefined = nullptr, v = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return false;
  if (napi_call_function(env, undefined, function, argc, argv, &v) != napi_ok) return false;
  out = Napi::Value(env, v);
  return true;
}

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Negative zero compares equal to 0 as well; to_chars would print it as "-0".
  if (value == 0) return "0";
  char buffer[64];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, so 0.1 gives "0.1". It adds no terminator, hence the string is built up to r.ptr.
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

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
  // Arrays and typed arrays both have the type napi_object, so they are told apart only after the
  // switch.
  if (value.IsArray()) return "an array";
  if (value.IsTypedArray()) {
    static const char* const NAMES[] = {"an Int8Array",   "a Uint8Array",    "a Uint8ClampedArray", "an Int16Array",
                                        "a Uint16Array",  "an Int32Array",   "a Uint32Array",       "a Float32Array",
                                        "a Float64Array", "a BigInt64Array", "a BigUint64Array"};
    const napi_typedarray_type type = value.As<Napi::TypedArray>().TypedArrayType();
    // NAMES follows the order of napi_typedarray_type, which starts at 0 with Int8Array. A type
    // beyond the 11 names gets the general text rather than a read past the table.
    if (static_cast<size_t>(type) < sizeof NAMES / sizeof NAMES[0]) return NAMES[type];
    return "a typed array";
  }
  return "an object";
}

void ThrowTypeError(Napi::Env env, const std::string& message) {
  // An exception already pending, such as one from a getter, is kept: it is the earlier cause.
  if (!env.IsExceptionPending()) Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
}

void ThrowRangeError(Napi::Env env, const std::string& message) {
  if (!env.IsExceptionPending()) Napi::RangeError::New(env, message).ThrowAsJavaScriptException();
}

bool ReadVector(Napi::Env env, Napi::Value value, const char* name, size_t min_length, std::vector<float>& out) {
  out.clear();
  // TypedArrayType is asked only of a typed array. For other values napi_int8_array is a filler
  // that matches neither branch below.
  const napi_typedarray_type type =
      value.IsTypedArray() ? value.As<Napi::TypedArray>().TypedArrayType() : napi_int8_array;
  if (value.IsTypedArray() && type == napi_float32_array) {
    Napi::Float32Array a = value.As<Napi::Float32Array>();
    out.assign(a.Data(), a.Data() + a.ElementLength());
  } else if (value.IsTypedArray() && type == napi_float64_array) {
    Napi::Float64Array a = value.As<Napi::Float64Array>();
    out.resize(a.ElementLength());
    // Each double is rounded to a float, so stored values can differ slightly from the caller's.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(a.Data()[i]);
  } else if (value.IsArray()) {
    uint32_t length = 0;
    // Length throws nothing itself, so this false may come without a pending exception, as may the
    // one from GetElement below.
    if (!Length(env, value, length)) return false;
    out.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
      Napi::Value element;
      if (!GetElement(env, value, i, element)) return false;
      // A hole reads as undefined and is refused: [1, , 3] fails at index 1. Numeric strings are
      // not converted. The values before the refused one remain in out, so out means nothing after
      // false.
      if (!element.IsNumber()) {
        ThrowTypeError(env,
                       std::string(name) + "[" + std::to_string(i) + "] must be a number, got " + Describe(element));
        return false;
      }
      out.push_back(static_cast<float>(element.As<Napi::Number>().DoubleValue()));
    }
  } else {
    ThrowTypeError(env, std::string(name) + " must be a Float32Array, a Float64Array or an array of numbers, got " +
                            Describe(value));
    return false;
  }
  // Only too few values are refused. With min_length 3, two values fail, while five pass and all
  // five stay in out.
  if (out.size() < min_length) {
    ThrowRangeError(env, std::string(name) + " has " + std::to_string(out.size()) +
                             " values but the store's dimension is " + std::to_string(min_length));
    return false;
  }
  return true;
}

bool ReadOptionalK(Napi::Env env, Napi::Value value, const char* name, size_t& out, bool& given) {
  given = Given(value);
  if (!given) return true;
  if (!value.IsNumber()) {
    ThrowTypeError(env, std::string(name) + " must be a number, got " + Describe(value));
    return false;
  }
  const double k = value.As<Napi::Number>().DoubleValue();
  // Written as !(k >= 0) so that NaN, for which every comparison is false, is refused too. 2.5
  // fails the trunc test.
  if (!(k >= 0) || std::isinf(k) || std::trunc(k) != k) {
    ThrowRangeError(env, std::string(name) + " must be a non-negative integer, got " + FormatNumber(k));
    return false;
  }
  // With a 64-bit size_t the halved maximum is 2^63 - 1, which as a double rounds up to 2^63.
  // Testing k >= LIMIT therefore keeps the cast below within range: 1e300 gives 2^63 - 1, and 10
  // stays 10.
  constexpr double LIMIT = static_cast<double>(std::numeric_limits<size_t>::max() / 2);
  out = k >= LIMIT ? std::numeric_limits<size_t>::max() / 2 : static_cast<size_t>(k);
  return true;
}

bool ReadK(Napi::Env env, Napi::Value value, const char* name, size_t& out) {
  bool given = false;
  if (!ReadOptionalK(env, value, name, out, given)) return false;
  // Only undefined or an empty value gets here. A null counts as given and was already refused
  // with "got null".
  if (!given) {
    ThrowTypeError(env, std::string(name) + " must be a number, got undefined");
    return false;
  }
  return true;
}

bool ReadOptionalBoolean(Napi::Env env, Napi::Value value, const char* name, bool& out) {
  if (!Given(value)) return true;
  if (!value.IsBoolean()) {
    ThrowTypeError(env, std::string(name) + " must be a boolean, got " + Describe(value));
    return false;
  }
  out = value.As<Napi::Boolean>().Value();
  return true;
}

bool ReadNumber(Napi::Env env, Napi::Value value, const char* name, double& out) {
  if (!value.IsNumber()) {
    ThrowTypeError(env, std::string(name) + " must be a number, got " + Describe(value));
    return false;
  }
  out = value.As<Napi::Number>().DoubleValue();
  return true;
}

bool ReadNonNegative(Napi::Env env, Napi::Value value, const char* name, double& out, bool required) {
  // An argument that is required but undefined goes on to ReadNumber, which refuses it with a
  // TypeError.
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
  // The conversion to UTF-8 can itself fail and leave an exception, so the type check alone does
  // not settle success.
  return !env.IsExceptionPending();
}

bool ReadPath(Napi::Env env, Napi::Value value, const char* name, std::string& out) {
  if (!ReadString(env, value, name, out)) return false;
  // A std::string can hold NUL bytes inside, so find searches its full length, unlike a C string
  // function.
  if (out.find('\0') != std::string::npos) {
    ThrowTypeError(env, std::string(name) + " must be a string without null bytes");
    return false;
  }
  return true;
}

}  // namespace args

}  // namespace hybridstore
