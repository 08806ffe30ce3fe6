// The JSON text addDocument composes: what it writes, every float read back exactly, and the round trip through the
// store.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "test_util.h"
#include "json/document_json.h"

using namespace hybridstore;

namespace {

// Copying the bytes is the defined way to reinterpret them, and it reaches subnormals and negative
// zero directly.
float from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// to_chars without a precision gives the fewest digits that still identify the float. It writes no
// terminating null, so the string ends at r.ptr.
std::string shortest(float v) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, r.ptr);
}

}  // namespace

TEST(ComposeDocumentJson, WritesTheTextAddDocumentParses) {
  struct Case {
    std::string id, text;
    std::vector<float> embedding;
    // others is raw member text without braces, placed after the embedding; when it is empty no
    // comma may be written.
    std::string others, json;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"a", "t", {}, "", R"({"id":"a","text":"t","metadata":{"embedding":[]}})"},
      {"q\"b\\",
       "line\n\x01tab\t",
       {1},
       "",
       R"({"id":"q\"b\\","text":"line\u000a\u0001tab\u0009","metadata":{"embedding":[1]}})"},
      {"x",
       "y",
       {0.1234567f, -1e-7f, -0.0f, 2.5f},
       R"("k":[1])",
       R"({"id":"x","text":"y","metadata":{"embedding":[0.1234567,-1e-07,-0,2.5],"k":[1]}})"},
      {"n", "", {std::nanf(""), inf, -inf}, "", R"({"id":"n","text":"","metadata":{"embedding":[null,null,null]}})"},
      {"\xc3\xa9",
       "\xf0\x9f\x98\x80",
       {},
       "",
       "{\"id\":\"\xc3\xa9\",\"text\":\"\xf0\x9f\x98\x80\",\"metadata\":{\"embedding\":[]}}"},
      // Lone surrogates, kept as WTF-8, as JSON escapes; a pair as its UTF-8.
      {"k\xed\xa0\xbd|\xed\xb8\x80\xed\xa0\xbd|\xf0\x9f\x98\x80\xed\x9f\xbf",
       "",
       {},
       "",
       "{\"id\":\"k\\ud83d|\\ude00\\ud83d|\xf0\x9f\x98\x80\xed\x9f\xbf\",\"text\":\"\",\"metadata\":{\"embedding\":[]}"
       "}"},
      {"m",
       "",
       {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()},
       "",
       R"({"id":"m","text":"","metadata":{"embedding":[3.4028235e+38,1e-45]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compose_document_json(c.id, c.text, c.embedding, c.others), c.json);
}

// The parser reads every written value back to the very float, over every
// binade and the subnormals, and the text is the float's shortest form
// wherever that form survives the parser's detour through a double.
TEST(ComposeDocumentJson, EveryValueReadsBackExactly) {
  std::mt19937 random(7);
  std::vector<float> values;
  for (uint32_t exponent = 0; exponent < 255; ++exponent) {
    for (int i = 0; i < 200; ++i) {
      // The mask keeps the sign and the 23 mantissa bits, and the exponent is set in between.
      // Exponent 0 gives zero or subnormals; 255 is left out because it means infinity or NaN.
      const uint32_t bits = (random() & 0x807FFFFFu) | (exponent << 23);
      values.push_back(from_bits(bits));
    }
  }
  for (uint32_t bits : {0x00000001u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0x80000000u, 0x3F800001u}) {
    values.push_back(from_bits(bits));
  }
  VectorStore store(values.size());
  ASSERT_EQ(add_json(store, compose_document_json("a", "", values, "")), SUCCESS);
  const DocumentEntry& e = store.get_entry(0);
  size_t longer = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // Compares bits because == would accept 0 for -0.
    ASSERT_EQ(std::memcmp(&e.embedding[i], &values[i], sizeof(float)), 0) << i << ": " << values[i];
    std::string written;
    append_float(written, values[i]);
    if (written != shortest(values[i])) ++longer;
  }
  // Decimal to double to float rounds twice and can miss the float that one rounding gives, so
  // some values need more digits. With 255 * 200 + 6 = 51006 values, at most 51 may be longer.
  EXPECT_LE(longer, values.size() / 1000);
}

TEST(ComposeDocumentJson, RoundTripsThroughTheStore) {
  VectorStore store(4);
  const std::string id = "id \"1\"\\";
  const std::string text = "Hello\x1f world.\r\n";
  const std::vector<float> values = {1e-7f, 2e-7f, 0.1f, -3.25f};
  ASSERT_EQ(add_json(store, compose_document_json(id, text, values, R"("tag":"x")")), SUCCESS);
  const DocumentEntry& e = store.get_entry(0);
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.text, text);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(e.embedding[i], values[i]);
  // The composed metadata comes back unchanged, with the extra member inside the same object as
  // the embedding.
  EXPECT_EQ(e.metadata_json, R"({"embedding":[1e-07,2e-07,0.1,-3.25],"tag":"x"})");
}
