// Result codes of store operations, their fixed texts and names, and the
// translation of parser errors.
#pragma once

#include <cstdint>

#include "simdjson.h"

namespace hybridstore {

enum ErrorCode : uint32_t {
  SUCCESS = 0,
  MEMORY_ALLOCATION_FAILED = 1,
  EMBEDDING_DIMENSION_MISMATCH = 2,
  REQUIRED_FIELD_MISSING = 3,
  WRONG_FIELD_TYPE = 4,
  STORE_NOT_FINALIZED = 5,
  STORE_ALREADY_FINALIZED = 6,
  STORE_CAPACITY_EXCEEDED = 7,
  JSON_PARSING_ERROR = 8,
  FILE_IO_ERROR = 9,
  // 10 is unused: it separates the store's codes from the parser's.
  JSON_CAPACITY = 11,
  JSON_TAPE_ERROR = 12,
  JSON_DEPTH_ERROR = 13,
  JSON_STRING_ERROR = 14,
  JSON_T_ATOM_ERROR = 15,
  JSON_F_ATOM_ERROR = 16,
  JSON_N_ATOM_ERROR = 17,
  JSON_NUMBER_ERROR = 18,
  JSON_UTF8_ERROR = 19,
  JSON_UNINITIALIZED = 20,
  JSON_EMPTY = 21,
  JSON_UNESCAPED_CHARS = 22,
  JSON_UNCLOSED_STRING = 23,
  JSON_UNSUPPORTED_ARCHITECTURE = 24,
  JSON_INCORRECT_TYPE = 25,
  JSON_NUMBER_OUT_OF_RANGE = 26,
  JSON_INDEX_OUT_OF_BOUNDS = 27,
  JSON_NO_SUCH_FIELD = 28,
  JSON_IO_ERROR = 29,
  JSON_INVALID_JSON_POINTER = 30,
  JSON_INVALID_URI_FRAGMENT = 31,
  JSON_UNEXPECTED_ERROR = 32,
  JSON_PARSER_IN_USE = 33,
  JSON_OUT_OF_ORDER_ITERATION = 34,
  JSON_INSUFFICIENT_PADDING = 35,
  JSON_INCOMPLETE_ARRAY_OR_OBJECT = 36,
  JSON_SCALAR_DOCUMENT_AS_VALUE = 37,
  JSON_OUT_OF_BOUNDS = 38,
  JSON_TRAILING_CONTENT = 39,
  DOCUMENT_TOO_LARGE = 40,
};

// Static English text of a code; "Unknown error" for 0, 10 and anything above 40.
const char* error_message(ErrorCode code);

// The stable name that an error of this code carries (its `code` in
// JavaScript, "HYBRIDSTORE_CAPACITY_EXCEEDED"): the parser's codes share
// HYBRIDSTORE_INVALID_JSON but for capacity and I/O, and 0, 10 and unknown
// codes get "HYBRIDSTORE_ERROR".
const char* error_name(ErrorCode code);

// What is wrong with a refused document, in words a user can act on: for the
// codes of the document schema, what it must hold; error_message otherwise.
const char* refusal_text(ErrorCode code);

// Translates a parser error; codes the table does not know give JSON_PARSING_ERROR.
ErrorCode to_error_code(simdjson::error_code error);

}  // namespace hybridstore
