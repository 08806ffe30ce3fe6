/*
 * Maps result codes to texts and stable names, and simdjson's errors to result codes. A parser
 * error first goes through to_error_code; the resulting code then selects a text by table lookup
 * or a name by switch. The tables are constant, so the functions share no changing state and
 * return pointers to string literals that callers must not free. Compile-time checks tie the text
 * table to the enum's numbers and the translation table to simdjson's number of codes.
 */
#include "base/error_code.h"

namespace hybridstore {

// A simdjson with more or fewer codes stops the build here, before TRANSLATION could be indexed
// with a code it has no entry for.
static_assert(simdjson::NUM_ERROR_CODES == 32,
              "the translation table below expects simdjson's 32 error codes; revisit it for this simdjson");

namespace {

// One row per code, in code order; row 0 and the unused 10 carry the
// text that unknown codes get.
struct Row {
  // Read only by the compile-time order check; error_message finds a row by its position.
  ErrorCode code;
  const char* text;
};
// 41 rows for the codes 0 to 40. A new code needs its row at its own number, a larger size here,
// and the same new bound in rows_in_code_order and error_message.
constexpr Row ROWS[41] = {
    {SUCCESS, "Unknown error"},
    {MEMORY_ALLOCATION_FAILED, "Memory allocation failed"},
    {EMBEDDING_DIMENSION_MISMATCH, "Embedding dimension mismatch"},
    {REQUIRED_FIELD_MISSING, "Required field missing"},
    {WRONG_FIELD_TYPE, "Wrong field type"},
    {STORE_NOT_FINALIZED, "Store must be finalized before searching"},
    {STORE_ALREADY_FINALIZED,
     "Store already finalized, cannot add more documents: use upsert() to add or replace documents after finalize()"},
    {STORE_CAPACITY_EXCEEDED, "Store capacity exceeded"},
    {JSON_PARSING_ERROR, "JSON parsing error"},
    {FILE_IO_ERROR, "File I/O error"},
    {static_cast<ErrorCode>(10), "Unknown error"},
    {JSON_CAPACITY, "JSON parser capacity exceeded"},
    {JSON_TAPE_ERROR, "JSON tape error"},
    {JSON_DEPTH_ERROR, "JSON depth error"},
    {JSON_STRING_ERROR, "JSON string error"},
    {JSON_T_ATOM_ERROR, "JSON 'true' atom error"},
    {JSON_F_ATOM_ERROR, "JSON 'false' atom error"},
    {JSON_N_ATOM_ERROR, "JSON 'null' atom error"},
    {JSON_NUMBER_ERROR, "JSON number error"},
    {JSON_UTF8_ERROR, "JSON UTF-8 error"},
    {JSON_UNINITIALIZED, "JSON parser uninitialized"},
    {JSON_EMPTY, "JSON document empty"},
    {JSON_UNESCAPED_CHARS, "JSON unescaped characters"},
    {JSON_UNCLOSED_STRING, "JSON unclosed string"},
    {JSON_UNSUPPORTED_ARCHITECTURE, "JSON unsupported architecture"},
    {JSON_INCORRECT_TYPE, "JSON incorrect type"},
    {JSON_NUMBER_OUT_OF_RANGE, "JSON number out of range"},
    {JSON_INDEX_OUT_OF_BOUNDS, "JSON index out of bounds"},
    {JSON_NO_SUCH_FIELD, "JSON field not found"},
    {JSON_IO_ERROR, "JSON I/O error"},
    {JSON_INVALID_JSON_POINTER, "JSON invalid pointer"},
    {JSON_INVALID_URI_FRAGMENT, "JSON invalid URI fragment"},
    {JSON_UNEXPECTED_ERROR, "JSON unexpected error"},
    {JSON_PARSER_IN_USE, "JSON parser in use"},
    {JSON_OUT_OF_ORDER_ITERATION, "JSON out of order iteration"},
    {JSON_INSUFFICIENT_PADDING, "JSON insufficient padding"},
    {JSON_INCOMPLETE_ARRAY_OR_OBJECT, "JSON incomplete array or object"},
    {JSON_SCALAR_DOCUMENT_AS_VALUE, "JSON scalar document as value"},
    {JSON_OUT_OF_BOUNDS, "JSON out of bounds"},
    {JSON_TRAILING_CONTENT, "JSON trailing content"},
    {DOCUMENT_TOO_LARGE, "Document too large"},
};

// Also catches a row left out: the array's size is fixed, so the missing last row would be
// zero-filled, and its code 0 differs from its index 40.
constexpr bool rows_in_code_order() {
  for (uint32_t i = 0; i < 41; ++i)
    if (static_cast<uint32_t>(ROWS[i].code) != i) return false;
  return true;
}
static_assert(rows_in_code_order(), "each row of ROWS must sit at its own code");

// Indexed by simdjson::error_code.
const uint8_t TRANSLATION[32] = {
    SUCCESS,
    JSON_CAPACITY,
    MEMORY_ALLOCATION_FAILED,
    JSON_TAPE_ERROR,
    JSON_DEPTH_ERROR,
    JSON_STRING_ERROR,
    JSON_T_ATOM_ERROR,
    JSON_F_ATOM_ERROR,
    JSON_N_ATOM_ERROR,
    JSON_NUMBER_ERROR,
    JSON_PARSING_ERROR,
    JSON_UTF8_ERROR,
    JSON_UNINITIALIZED,
    JSON_EMPTY,
    JSON_UNESCAPED_CHARS,
    JSON_UNCLOSED_STRING,
    JSON_UNSUPPORTED_ARCHITECTURE,
    JSON_INCORRECT_TYPE,
    JSON_NUMBER_OUT_OF_RANGE,
    JSON_INDEX_OUT_OF_BOUNDS,
    JSON_NO_SUCH_FIELD,
    JSON_IO_ERROR,
    JSON_INVALID_JSON_POINTER,
    JSON_INVALID_URI_FRAGMENT,
    JSON_UNEXPECTED_ERROR,
    JSON_PARSER_IN_USE,
    JSON_OUT_OF_ORDER_ITERATION,
    JSON_INSUFFICIENT_PADDING,
    JSON_INCOMPLETE_ARRAY_OR_OBJECT,
    JSON_SCALAR_DOCUMENT_AS_VALUE,
    JSON_OUT_OF_BOUNDS,
    JSON_TRAILING_CONTENT,
};

}  // namespace

const char* error_message(ErrorCode code) {
  const uint32_t c = static_cast<uint32_t>(code);
  // Row 0 stands in for codes past the table, so 41 reads nothing out of bounds. Code 10 needs no
  // test, as its own row has the same text.
  if (c == 0 || c >= 41) return ROWS[0].text;
  return ROWS[c].text;
}

// The switch takes the codes with a name of their own; the rest are sorted by number after it. A
// new code that is not listed here gets its name from that range test.
const char* error_name(ErrorCode code) {
  switch (code) {
  case MEMORY_ALLOCATION_FAILED: return "HYBRIDSTORE_OUT_OF_MEMORY";
  case EMBEDDING_DIMENSION_MISMATCH: return "HYBRIDSTORE_DIMENSION_MISMATCH";
  case REQUIRED_FIELD_MISSING: return "HYBRIDSTORE_MISSING_FIELD";
  case WRONG_FIELD_TYPE: return "HYBRIDSTORE_WRONG_FIELD_TYPE";
  case STORE_NOT_FINALIZED: return "HYBRIDSTORE_NOT_FINALIZED";
  case STORE_ALREADY_FINALIZED: return "HYBRIDSTORE_ALREADY_FINALIZED";
  case STORE_CAPACITY_EXCEEDED: return "HYBRIDSTORE_CAPACITY_EXCEEDED";
  case FILE_IO_ERROR:
  case JSON_IO_ERROR: return "HYBRIDSTORE_FILE_IO";
  // A text beyond the parser's capacity is too large, not malformed.
  case JSON_CAPACITY:
  // Both limits share one name, although error_message gives them different texts.
  case DOCUMENT_TOO_LARGE: return "HYBRIDSTORE_TOO_LARGE";
  default: break;
  }
  const uint32_t c = static_cast<uint32_t>(code);
  // Codes 11 to 39 are the parser's, and JSON_CAPACITY (11) and JSON_IO_ERROR (29) have already
  // returned above. So 12 gives HYBRIDSTORE_INVALID_JSON, as does 8, while 10 and 41 give
  // HYBRIDSTORE_ERROR.
  return c == JSON_PARSING_ERROR || (c > 10 && c < 40) ? "HYBRIDSTORE_INVALID_JSON" : "HYBRIDSTORE_ERROR";
}

// A parser code and a store code for the same mistake share a text here, but not a name: for a
// missing field, error_name gives HYBRIDSTORE_MISSING_FIELD for code 3 and
// HYBRIDSTORE_INVALID_JSON for code 28.
const char* refusal_text(ErrorCode code) {
  switch (code) {
  case REQUIRED_FIELD_MISSING:
  case JSON_NO_SUCH_FIELD:
    return "Missing required field: a document holds \"id\", \"text\" (or \"content\") and \"metadata\" with "
           "\"embedding\" in it";
  case WRONG_FIELD_TYPE:
  case JSON_INCORRECT_TYPE:
    return "Wrong field type: \"id\" and \"text\" (or \"content\") must be strings, \"metadata\" an object and "
           "\"embedding\" in it an array of numbers";
  // This and the depth error are properties of the input rather than of the schema; they get a
  // fuller wording than their rows in ROWS.
  case JSON_NUMBER_OUT_OF_RANGE: return "A number is outside the range of a 64-bit float";
  case JSON_DEPTH_ERROR: return "Nested too deeply for the parser";
  default: return error_message(code);
  }
}

ErrorCode to_error_code(simdjson::error_code error) {
  const int e = static_cast<int>(error);
  // The value is checked as an int from both sides, because an enum can carry a number that none
  // of its names has.
  if (e < 0 || e >= 32) return JSON_PARSING_ERROR;
  // Position alone ties an entry to its simdjson code, so the entries must keep simdjson's order.
  // Error 1 becomes JSON_CAPACITY (11), error 2 becomes MEMORY_ALLOCATION_FAILED (1), and success
  // stays 0. The entries are stored as bytes, hence the cast back.
  return static_cast<ErrorCode>(TRANSLATION[e]);
}

}  // namespace hybridstore
