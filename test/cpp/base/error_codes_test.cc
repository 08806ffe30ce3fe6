// The error codes: their texts, the gaps between them, and how parser errors translate into them.
#include <cstring>

#include <gtest/gtest.h>

#include "json/ingestion.h"

using namespace hybridstore;

// Checks three pure mappings: error code to text, error code to name, and simdjson error to error
// code. The first two take any 32-bit value and answer unassigned codes with a generic string. The
// third relies on fixed numeric distances between the two enumerations, so renumbering either one
// shows up here.
TEST(ErrorCodes, TextsAndGaps) {
  EXPECT_STREQ(error_message(SUCCESS), "Unknown error");
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(10)), "Unknown error");
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(41)), "Unknown error");
  // The largest 32-bit value must take the fallback too, so a text lookup has to bound the code
  // before using it as an index.
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(0xFFFFFFFFu)), "Unknown error");
  EXPECT_STREQ(error_message(MEMORY_ALLOCATION_FAILED), "Memory allocation failed");
  EXPECT_STREQ(error_message(STORE_ALREADY_FINALIZED),
               "Store already finalized, cannot add more documents: use upsert() to add or replace documents after "
               "finalize()");
  EXPECT_STREQ(error_message(FILE_IO_ERROR), "File I/O error");
  EXPECT_STREQ(error_message(JSON_CAPACITY), "JSON parser capacity exceeded");
  EXPECT_STREQ(error_message(JSON_T_ATOM_ERROR), "JSON 'true' atom error");
  EXPECT_STREQ(error_message(JSON_NO_SUCH_FIELD), "JSON field not found");
  EXPECT_STREQ(error_message(JSON_INVALID_JSON_POINTER), "JSON invalid pointer");
  EXPECT_STREQ(error_message(JSON_TRAILING_CONTENT), "JSON trailing content");
  EXPECT_STREQ(error_message(DOCUMENT_TOO_LARGE), "Document too large");
  // Codes 1 to 40 have texts, except the gap at 10; a new code 41 would need this bound and the
  // check of 41 above moved.
  for (uint32_t c = 1; c <= 40; ++c) {
    if (c == 10) continue;
    EXPECT_STRNE(error_message(static_cast<ErrorCode>(c)), "Unknown error") << c;
  }
}

// Names are coarser than texts: several codes may share one, so a name does not identify its code.
TEST(ErrorCodes, Names) {
  EXPECT_STREQ(error_name(SUCCESS), "HYBRIDSTORE_ERROR");
  EXPECT_STREQ(error_name(static_cast<ErrorCode>(10)), "HYBRIDSTORE_ERROR");
  EXPECT_STREQ(error_name(static_cast<ErrorCode>(41)), "HYBRIDSTORE_ERROR");
  EXPECT_STREQ(error_name(DOCUMENT_TOO_LARGE), "HYBRIDSTORE_TOO_LARGE");
  EXPECT_STREQ(error_name(MEMORY_ALLOCATION_FAILED), "HYBRIDSTORE_OUT_OF_MEMORY");
  EXPECT_STREQ(error_name(EMBEDDING_DIMENSION_MISMATCH), "HYBRIDSTORE_DIMENSION_MISMATCH");
  EXPECT_STREQ(error_name(STORE_CAPACITY_EXCEEDED), "HYBRIDSTORE_CAPACITY_EXCEEDED");
  EXPECT_STREQ(error_name(JSON_PARSING_ERROR), "HYBRIDSTORE_INVALID_JSON");
  EXPECT_STREQ(error_name(FILE_IO_ERROR), "HYBRIDSTORE_FILE_IO");
  EXPECT_STREQ(error_name(JSON_IO_ERROR), "HYBRIDSTORE_FILE_IO");
  EXPECT_STREQ(error_name(JSON_CAPACITY), "HYBRIDSTORE_TOO_LARGE");
  EXPECT_STREQ(error_name(JSON_TRAILING_CONTENT), "HYBRIDSTORE_INVALID_JSON");
  // Every store code has a name of its own.
  for (uint32_t a = 1; a <= 9; ++a) {
    // Starting at a + 1 compares each pair once and never a code with itself.
    for (uint32_t b = a + 1; b <= 9; ++b) {
      EXPECT_STRNE(error_name(static_cast<ErrorCode>(a)), error_name(static_cast<ErrorCode>(b)));
    }
  }
}

TEST(ErrorCodes, TranslationOfParserErrors) {
  EXPECT_EQ(to_error_code(simdjson::SUCCESS), SUCCESS);
  EXPECT_EQ(to_error_code(simdjson::CAPACITY), JSON_CAPACITY);
  // Running out of memory in the parser gives the store's own allocation code, not a JSON one.
  EXPECT_EQ(to_error_code(simdjson::MEMALLOC), MEMORY_ALLOCATION_FAILED);
  EXPECT_EQ(to_error_code(simdjson::BIGINT_ERROR), JSON_PARSING_ERROR);
  EXPECT_EQ(to_error_code(simdjson::UTF8_ERROR), JSON_UTF8_ERROR);
  EXPECT_EQ(to_error_code(simdjson::NO_SUCH_FIELD), JSON_NO_SUCH_FIELD);
  EXPECT_EQ(to_error_code(simdjson::TRAILING_CONTENT), JSON_TRAILING_CONTENT);
  // Unlisted parser values need this fallback: carrying on with e + 8 would turn 32 into 40, which
  // has a different meaning.
  for (int e = 32; e < 40; ++e) EXPECT_EQ(to_error_code(static_cast<simdjson::error_code>(e)), JSON_PARSING_ERROR);
  // The rule behind the table.
  for (int e = 3; e <= 9; ++e) EXPECT_EQ(to_error_code(static_cast<simdjson::error_code>(e)), e + 9);
  // The offset drops by one because parser value 10 is in neither loop: 9 gives 18 and 11 gives
  // 19, leaving no hole.
  for (int e = 11; e <= 31; ++e) EXPECT_EQ(to_error_code(static_cast<simdjson::error_code>(e)), e + 8);
}
