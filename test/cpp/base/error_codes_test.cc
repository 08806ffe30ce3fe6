// The error codes: their texts, the gaps between them, and how parser errors translate into them.
#include <cstring>

#include <gtest/gtest.h>

#include "json/ingestion.h"

using namespace hybridstore;

TEST(ErrorCodes, TextsAndGaps) {
  EXPECT_STREQ(error_message(SUCCESS), "Unknown error");
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(10)), "Unknown error");
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(40)), "Unknown error");
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(0xFFFFFFFFu)), "Unknown error");
  EXPECT_STREQ(error_message(MEMORY_ALLOCATION_FAILED), "Memory allocation failed");
  EXPECT_STREQ(error_message(STORE_ALREADY_FINALIZED), "Store already finalized, cannot add more documents");
  EXPECT_STREQ(error_message(FILE_IO_ERROR), "File I/O error");
  EXPECT_STREQ(error_message(JSON_CAPACITY), "JSON parser capacity exceeded");
  EXPECT_STREQ(error_message(JSON_T_ATOM_ERROR), "JSON 'true' atom error");
  EXPECT_STREQ(error_message(JSON_NO_SUCH_FIELD), "JSON field not found");
  EXPECT_STREQ(error_message(JSON_INVALID_JSON_POINTER), "JSON invalid pointer");
  EXPECT_STREQ(error_message(JSON_TRAILING_CONTENT), "JSON trailing content");
  for (uint32_t c = 1; c <= 39; ++c) {
    if (c == 10) continue;
    EXPECT_STRNE(error_message(static_cast<ErrorCode>(c)), "Unknown error") << c;
  }
}

TEST(ErrorCodes, TranslationOfParserErrors) {
  EXPECT_EQ(to_error_code(simdjson::SUCCESS), SUCCESS);
  EXPECT_EQ(to_error_code(simdjson::CAPACITY), JSON_CAPACITY);
  EXPECT_EQ(to_error_code(simdjson::MEMALLOC), MEMORY_ALLOCATION_FAILED);
  EXPECT_EQ(to_error_code(simdjson::BIGINT_ERROR), JSON_PARSING_ERROR);
  EXPECT_EQ(to_error_code(simdjson::UTF8_ERROR), JSON_UTF8_ERROR);
  EXPECT_EQ(to_error_code(simdjson::NO_SUCH_FIELD), JSON_NO_SUCH_FIELD);
  EXPECT_EQ(to_error_code(simdjson::TRAILING_CONTENT), JSON_TRAILING_CONTENT);
  for (int e = 32; e < 40; ++e) EXPECT_EQ(to_error_code(static_cast<simdjson::error_code>(e)), JSON_PARSING_ERROR);
  // The rule behind the table.
  for (int e = 3; e <= 9; ++e) EXPECT_EQ(to_error_code(static_cast<simdjson::error_code>(e)), e + 9);
  for (int e = 11; e <= 31; ++e) EXPECT_EQ(to_error_code(static_cast<simdjson::error_code>(e)), e + 8);
}
