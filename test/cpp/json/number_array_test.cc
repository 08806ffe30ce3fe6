// Arrays of numbers: checked and counted exactly as the JSON checker reads them, whatever the
// numbers' lengths and where they fall against the sixteen bytes read at once.
#include "json/number_array.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/json_check.h"

using namespace hybridstore;

namespace {

// The checker's verdict on the array at text[0], and its count of numbers.
size_t reference(const std::string& text, size_t& count) {
  const JsonCheck check = check_json_value(text, 0);
  if (check.error != simdjson::SUCCESS) return std::string::npos;
  count = 0;
  bool any = false;
  for (size_t i = 0; i < check.end; ++i) {
    if (text[i] == ',') ++count;
    if (text[i] != '[' && text[i] != ']' && !is_json_space(text[i]) && text[i] != ',') any = true;
    // Only arrays of numbers are compared: strings, objects and literals are not numbers.
    if (text[i] == '"' || text[i] == '{' || (i > 0 && text[i] == '[') || (text[i] == ']' && i + 1 != check.end))
      return std::string::npos;
  }
  count += any ? 1 : 0;
  return check.end;
}

TEST(NumberArray, TableOfArrays) {
  const struct {
    std::string text;
    bool valid;
    size_t count;
  } cases[] = {
      {"[]", true, 0},
      {"[ ]", true, 0},
      {"[0]", true, 1},
      {"[-0.5e-7,1E+3, 2 ,\n3]", true, 4},
      {"[0.12345678901234567,-1234567890123456789e-300]", true, 2},
      {"[01]", false, 0},
      {"[-01.5]", false, 0},
      {"[1.]", false, 0},
      {"[.5]", false, 0},
      {"[1e]", false, 0},
      {"[1e+]", false, 0},
      {"[+1]", false, 0},
      {"[1.2.3]", false, 0},
      {"[1e5e3]", false, 0},
      {"[1e5.3]", false, 0},
      {"[1-2]", false, 0},
      {"[--1]", false, 0},
      {"[1,]", false, 0},
      {"[,1]", false, 0},
      {"[1 2]", false, 0},
      {"[1", false, 0},
      {"[1,\"2\"]", false, 0},
      {"[0x10]", false, 0},
      {"[NaN]", false, 0},
      {"[Infinity]", false, 0},
  };
  for (const auto& c : cases) {
    // Padded after the array, so the sixteen-byte reads happen as in a document.
    for (const std::string& tail : {std::string(), std::string(40, '}')}) {
      size_t count = 99;
      const size_t end = check_number_array(c.text + tail, 0, count);
      EXPECT_EQ(end != std::string::npos, c.valid) << c.text;
      if (c.valid) {
        EXPECT_EQ(end, c.text.size()) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
      }
    }
  }
}

// Random arrays of number-like tokens, most of them valid numbers, some cut or spliced: the
// same verdict and count as the JSON checker's.
TEST(NumberArray, AgreesWithTheJsonChecker) {
  std::mt19937 rng(20270104);
  auto pick = [&](const char* from) { return from[rng() % std::strlen(from)]; };
  auto digits = [&](size_t n) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d += pick("0123456789");
    return d;
  };
  size_t valid = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text = "[";
    const size_t n = rng() % 5;
    for (size_t k = 0; k < n; ++k) {
      if (k != 0) text += rng() % 8 == 0 ? " , " : ",";
      std::string number;
      if (rng() % 2) number += '-';
      number += rng() % 4 == 0 ? "0" : std::string(1, pick("123456789")) + digits(rng() % 20);
      if (rng() % 2) number += "." + digits(1 + rng() % 20);
      if (rng() % 3 == 0)
        number += std::string(1, pick("eE")) + (rng() % 2 ? std::string(1, pick("+-")) : "") + digits(1 + rng() % 4);
      // One fault in a few: a byte replaced, dropped or doubled.
      if (rng() % 4 == 0 && !number.empty()) {
        const size_t at = rng() % number.size();
        switch (rng() % 3) {
        case 0: number[at] = pick("0123456789+-.eE,x "); break;
        case 1: number.erase(at, 1); break;
        default: number.insert(at, 1, number[at]);
        }
      }
      text += number;
    }
    text += "]";
    const std::string padded = text + std::string(rng() % 20, ' ') + "}";
    size_t want_count = 0, got_count = 0;
    const size_t want = reference(padded, want_count);
    const size_t got = check_number_array(padded, 0, got_count);
    ASSERT_EQ(got, want) << padded;
    if (got != std::string::npos) {
      ASSERT_EQ(got_count, want_count) << padded;
      ++valid;
    }
  }
  // Both verdicts were exercised.
  EXPECT_GT(valid, 50000u);
  EXPECT_LT(valid, 190000u);
}

}  // namespace
