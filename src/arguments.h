// Reading JavaScript arguments by one set of rules: undefined means "not
// given", a value of the wrong type is a TypeError and a number out of range a
// RangeError, each naming the argument and what it got. Every Read* returns
// false with the exception pending when the value is refused.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <napi.h>

namespace hybridstore {

namespace args {

// Property and element access and calls that, when they fail, throw nothing
// of their own and leave any exception (a getter's, say) pending. In an
// environment that is ending (a terminated worker) they fail with nothing to
// throw, and the caller just returns.
bool Get(Napi::Env env, napi_value object, const char* name, Napi::Value& out);
bool GetElement(Napi::Env env, napi_value array, uint32_t index, Napi::Value& out);
bool Length(Napi::Env env, napi_value array, uint32_t& out);
bool Set(Napi::Env env, napi_value object, const char* name, napi_value value);
bool Call(Napi::Env env, napi_value function, size_t argc, const napi_value* argv, Napi::Value& out);

inline bool Given(Napi::Value value) { return !value.IsEmpty() && !value.IsUndefined(); }

// "a string", "null", "the number -5", "a Float64Array", ...
std::string Describe(Napi::Value value);
// A number as JavaScript prints it: 5, 0.1, NaN, -Infinity, 1e+21.
std::string FormatNumber(double value);

void ThrowTypeError(Napi::Env env, const std::string& message);
void ThrowRangeError(Napi::Env env, const std::string& message);

// A query vector: a Float32Array, a Float64Array or an array of numbers with
// at least min_length values, copied as float32.
bool ReadVector(Napi::Env env, Napi::Value value, const char* name, size_t min_length, std::vector<float>& out);

// A query of a store of that dimension: its first dimension values, the only
// ones a score reads, so that they alone set its length when it is normalized.
inline bool ReadQuery(Napi::Env env, Napi::Value value, const char* name, size_t dimension, std::vector<float>& out) {
  if (!ReadVector(env, value, name, dimension, out)) return false;
  out.resize(dimension);
  return true;
}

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
// A file-system path: a string without NUL, which the system would cut it at.
bool ReadPath(Napi::Env env, Napi::Value value, const char* name, std::string& out);

}  // namespace args

}  // namespace hybridstore
