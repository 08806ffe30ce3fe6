// The JSON checker: the first fault or repeated name of a text, where a value ends, and skipping what is not JSON.
#include "json/json_check.h"

#include <string>

#include <gtest/gtest.h>

using namespace hybridstore;

namespace {

// Holds the JSON checker to a table of texts, then to single texts for what a table row can't
// show. A row gives the fault its text must raise or, for a sound text, the repeated name as the
// text spells it, empty when there is none. The parameterized test feeds the rows to
// check_json_value; the later tests cover member spellings, WTF-8, a value with other bytes after
// it, and skip_json_value on broken JSON.
struct Case {
  const char* name;
  std::string text;
  simdjson::error_code error;
  std::string repeated;  // when error is SUCCESS
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Splices last in after n distinct members and before the two closing braces, so last must bring
// its own leading comma. With n = 100 and a second k7 as last, the metadata holds 102 members and
// the repeat lies 93 places after the first k7.
std::string many_members(int n, const std::string& last) {
  std::string s = R"({"id":"a","text":"t","metadata":{"embedding":[1])";
  for (int i = 0; i < n; ++i) s += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  return s + last + "}}";
}

const Case CASES[] = {
    {"plain", R"({"id":"a","text":"t","metadata":{"embedding":[1,2]}})", simdjson::SUCCESS, ""},
    {"scalar_root", "12.5", simdjson::SUCCESS, ""},
    {"bad_member_outside_metadata", R"({"id":"a","x":[1,,2],"metadata":{"embedding":[1]}})", simdjson::TAPE_ERROR, ""},
    {"object_closed_by_bracket", R"({"id":"a","metadata":{"embedding":[1]}])", simdjson::TAPE_ERROR, ""},
    {"unclosed", R"({"id":"a")", simdjson::INCOMPLETE_ARRAY_OR_OBJECT, ""},
    {"repeat_at_top", R"({"id":"a","id":"b"})", simdjson::SUCCESS, "id"},
    {"repeat_escaped", R"({"id":"a","\u0069d":"b"})", simdjson::SUCCESS, "\\u0069d"},
    {"surrogate_pair_escaped", R"({"metadata":{"embedding":[],"😀":1,"\ud83d\ude00":2}})", simdjson::SUCCESS,
     "\\ud83d\\ude00"},
    {"lone_surrogates_differ", R"({"metadata":{"\ud83d":1,"\ude00":2}})", simdjson::SUCCESS, ""},
    {"repeat_nested_deeper_is_allowed", R"({"metadata":{"o":{"k":1,"k":2}},"x":{"y":1,"y":2}})", simdjson::SUCCESS, ""},
    {"second_metadata_member", R"({"metadata":{"a":1},"metadata":{"a":1}})", simdjson::SUCCESS, "metadata"},
    {"repeat_in_escaped_metadata", R"({"m\u0065tadata":{"a":1,"\u0061":2}})", simdjson::SUCCESS, "\\u0061"},
    {"escaped_metadata_after_plain", R"({"metadata":{},"m\u0065tadata":{}})", simdjson::SUCCESS, "m\\u0065tadata"},
    {"grammar_fault_wins_over_repeat", R"({"id":"a","id":tru})", simdjson::T_ATOM_ERROR, ""},
    {"many_members_without_repeat", many_members(100, ""), simdjson::SUCCESS, ""},
    {"many_members_with_repeat", many_members(100, R"(,"k7":0)"), simdjson::SUCCESS, "k7"},
    // The embedding's numbers are skipped only when nothing but numbers can
    // stand before its first ']'.
    {"embedding_hiding_a_string", R"({"metadata":{"embedding":["]",tru]}})", simdjson::T_ATOM_ERROR, ""},
    {"embedding_nested", R"({"metadata":{"embedding":[{],"b":1}}})", simdjson::TAPE_ERROR, ""},
};

}  // namespace

class JsonCheckCases : public testing::TestWithParam<Case> {};

TEST_P(JsonCheckCases, FindsTheFirstFaultOrARepeatedName) {
  const Case& c = GetParam();
  const JsonCheck check = check_json_value(c.text, 0);
  EXPECT_EQ(check.error, c.error) << simdjson::error_message(check.error);
  EXPECT_EQ(check.repeated, c.repeated);
  // The end is checked only for a sound text. Each such text here is one value with nothing after
  // it, so the value must end at the text's size.
  if (!check.error) EXPECT_EQ(check.end, c.text.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonCheckCases, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The names the store reads, as the text spells them, for the parser to find by their bytes.
TEST(JsonCheck, SpellingsOfTheNamesTheStoreReads) {
  const std::string plain = R"({"id":"a","text":"t","metadata":{"embedding":[1]}})";
  const MemberSpellings p = check_json_value(plain, 0).spellings;
  EXPECT_EQ(p.id, "id");
  EXPECT_EQ(p.text, "text");
  EXPECT_EQ(p.content, "content");
  EXPECT_EQ(p.metadata, "metadata");
  EXPECT_EQ(p.embedding, "embedding");
  // The objects o and x hold escaped decoys: a text and an embedding outside metadata, and an
  // embedding one level too deep inside it. Only the last embedding, directly in metadata, may set
  // the spelling.
  const std::string escaped = R"({"\u0069d":"a","c\u006Fntent":"c","o":{"\u0065mbedding":[2],"te\u0078t":1},)"
                              R"("m\u0065tadata":{"x":{"\u0065mbedding":3},"emb\u0065dding":[1]}})";
  const JsonCheck check = check_json_value(escaped, 0);
  ASSERT_EQ(check.error, simdjson::SUCCESS);
  EXPECT_EQ(check.spellings.id, "\\u0069d");
  EXPECT_EQ(check.spellings.text, "text");  // only names of the document itself count
  EXPECT_EQ(check.spellings.content, "c\\u006Fntent");
  EXPECT_EQ(check.spellings.metadata, "m\\u0065tadata");
  EXPECT_EQ(check.spellings.embedding, "emb\\u0065dding");
}

TEST(JsonCheck, Wtf8IsUtf8WithLoneSurrogates) {
  // The bytes ed a0 bd are U+D83D and ed b8 80 are U+DE00. Each passes alone, and so do the two in
  // reverse, because only high then low forms a pair. The bytes ed 9f bf are U+D7FF, the last code
  // point before the surrogates.
  for (const char* ok : {"", "plain", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "k\xed\xa0\xbd", "k\xed\xb8\x80",
                         "\xed\xb8\x80\xed\xa0\xbd", "\xed\x9f\xbf"})
    EXPECT_TRUE(is_wtf8(ok)) << ok;
  // A pair written as two surrogates, cut sequences, overlong forms, bytes no UTF-8 holds.
  for (const char* bad : {"\xed\xa0\xbd\xed\xb8\x80", "\xed\xa0", "\xc0\xaf", "\xe0\x80\xaf", "\xff",
                          "\xf4\x90\x80\x80", "k\xed\xa0\xbd\x80"})
    EXPECT_FALSE(is_wtf8(bad)) << bad;
}

TEST(JsonCheck, EndsAtTheValueWhateverFollows) {
  const std::string text = R"(xx{"a":[1,{"b":"}"}]} , tru])";
  // Reading starts at offset 2, past xx, but the end counts from the start of the text: the value
  // is 19 bytes long, so the end is 21. The brace inside the string closes nothing.
  const JsonCheck check = check_json_value(text, 2);
  EXPECT_EQ(check.error, simdjson::SUCCESS);
  EXPECT_EQ(text.substr(check.end), " , tru]");
}

TEST(JsonCheck, SkipFindsTheEndOfValuesThatAreNotJson) {
  size_t end = 0;
  const std::string bad = R"({"a": tru, "b": [1,,2], "c": "]}"} rest)";
  // Skipping matches brackets and strings without judging what lies between them, so tru and the
  // double comma pass, and the ]} inside the string closes nothing.
  ASSERT_TRUE(skip_json_value(bad, 0, end));
  EXPECT_EQ(bad.substr(end), " rest");
  const std::string atom = "tru, 5";
  ASSERT_TRUE(skip_json_value(atom, 0, end));
  EXPECT_EQ(end, 3u);
  EXPECT_FALSE(skip_json_value(R"({"a":[1}])", 0, end));  // brackets out of order
  EXPECT_FALSE(skip_json_value(R"({"a":"open)", 0, end));
  EXPECT_FALSE(skip_json_value(", 1", 0, end));
}
