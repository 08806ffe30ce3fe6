// The tokenizer: its table of cases split both ways, and the one-scan split against the regex rules.
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/tokenizer.h"

using namespace hybridstore;

namespace {

std::string join(const std::vector<std::string>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += "|";
    out += tokens[i];
  }
  return out;
}

struct Case {
  std::string text;
  std::string tokens;  // joined with |
};

void PrintTo(const Case& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

// A case's name: its text, with a space as _, letters and digits as they
// are, and every other byte named ("Dr. Smith" is Dr_Dot_Smith).
std::string case_name(const testing::TestParamInfo<Case>& info) {
  static const std::pair<char, const char*> NAMES[] = {
      {'.', "Dot"},   {',', "Comma"}, {'\'', "Quote"}, {'-', "Dash"}, {'/', "Slash"},    {'&', "And"}, {'!', "Bang"},
      {'?', "Query"}, {'(', "Open"},  {')', "Close"},  {'\t', "Tab"}, {'\n', "Newline"}, {'_', "_"},   {' ', "_"}};
  std::string name;
  for (unsigned char c : info.param.text) {
    if (std::isalnum(c) && c < 0x80) {
      name += static_cast<char>(c);
      continue;
    }
    const char* named = nullptr;
    for (const auto& [byte, word] : NAMES)
      if (byte == static_cast<char>(c)) named = word;
    if (named != nullptr) {
      name += named;
    } else {
      static const char HEX[] = "0123456789abcdef";
      name += std::string("x") + HEX[c >> 4] + HEX[c & 15];
    }
  }
  return name.empty() ? "Empty" : name;
}

}  // namespace

class TokenizerTable : public testing::TestWithParam<Case> {};

TEST_P(TokenizerTable, SplitsAsTheRulesSay) {
  SimpleTokenizer tokenizer;
  const Case& c = GetParam();
  EXPECT_EQ(join(tokenizer.split(c.text)), c.tokens);
  EXPECT_EQ(join(SimpleTokenizer::split_with_rules(c.text)), c.tokens);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizerTable,
    testing::Values(
        // The examples of the README.
        Case{"I met Dr. Smith.", "I|met|Dr.|Smith"}, Case{"The mat. The dog sat.", "The|mat|The|dog|sat"},
        Case{"U.S. policy", "U.S|policy"}, Case{"Wait...", "Wait"}, Case{"Hello, world!", "Hello|world"},
        Case{"(see above)", "see|above"}, Case{"1,000 items, 2,000 more", "1,000|items|2,000|more"},
        Case{"It's John's book.", "It's|John's|book"},
        Case{"M\xc3\xbcller und caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac",
             "M\xc3\xbcller|und|caf\xc3\xa9|\xe6\x9d\xb1\xe4\xba\xac"},
        Case{".", ""},
        // Sentence ends inside a text; abbreviations keep their period, case-sensitively.
        Case{"Prices rose in the U.S. last year. Analysts agree.", "Prices|rose|in|the|U.S|last|year|Analysts|agree"},
        Case{"The U.S.A.", "The|U.S.A."}, Case{"Dr.", "Dr."}, Case{"dr.", "dr"}, Case{"Mr .", "Mr"},
        Case{"etc. and Mrs. Jones", "etc.|and|Mrs.|Jones"}, Case{"etc", "etc"},
        Case{"end.\nNext line", "end|Next|line"}, Case{"x.\t", "x"}, Case{"x.  \n", "x"}, Case{"a.b. c", "a.b|c"},
        // Only exactly one final period goes; runs of three or more are pieces of their own.
        Case{"Wait..", "Wait.."}, Case{"wait...what", "wait|what"}, Case{"a....", "a"}, Case{"..a.", "..a"},
        // Commas and apostrophes split off before whitespace or punctuation, and vanish.
        Case{"dogs' toys", "dogs|toys"}, Case{"a', b", "a|b"}, Case{"a,' b", "a,|b"}, Case{"a,(b)", "a|b"},
        Case{"a,", "a,"}, Case{"a.,", "a.,"}, Case{"e-mail/web & co", "e-mail/web|co"},
        // Pieces without a word character are no tokens.
        Case{"", ""}, Case{" \t\n ", ""}, Case{"... , ! & - ' / ?", ""}, Case{"-- ,, ''", ""},
        // Every byte of 0x80 or above is a word character, valid UTF-8 or not.
        Case{"caf\xc3\xa9 ok", "caf\xc3\xa9|ok"},
        Case{"na\xc3\xafve\xe2\x80\x94"
             "approach",
             "na\xc3\xafve\xe2\x80\x94"
             "approach"},
        Case{"x\x80. \xff", "x\x80|\xff"}, Case{"(\xc3\xa9).", "\xc3\xa9"}),
    case_name);

TEST(Tokenizer, ScannerMatchesTheRegexRulesOnRandomTexts) {
  // Rich in the bytes the rules treat specially.
  const std::string alphabet =
      std::string(".,'-/& \t\n\r\v\f()[]09azAZ_!?\";:") + "\x80\xc3\xa9\xff" + std::string(1, '\0') + "....,,''  \n\n";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  SimpleTokenizer tokenizer;
  const std::vector<std::string> words = {"Dr", "Mr", "Mrs", "etc", "U.S.A", "dr", "the", "U.S.", "end.", "\xc3\xbc."};
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    const int n = length(rng);
    for (int j = 0; j < n; ++j) {
      if (rng() % 8 == 0) {
        text += words[rng() % words.size()];
      } else {
        text.push_back(alphabet[pick(rng)]);
      }
    }
    ASSERT_EQ(tokenizer.split(text), SimpleTokenizer::split_with_rules(text)) << "text: [" << text << "]";
  }
}

TEST(Tokenizer, LongRunsDoNotOverflowTheStack) {
  SimpleTokenizer tokenizer;
  EXPECT_TRUE(tokenizer.split(std::string(1000000, ' ')).empty());
  EXPECT_TRUE(tokenizer.split(std::string(1000000, '.')).empty());
  EXPECT_EQ(tokenizer.split("a" + std::string(1000000, '.') + "b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tokenizer.split(std::string(1000000, ',') + " x"), std::vector<std::string>{"x"});
  const auto word = tokenizer.split(std::string(1000000, '\xe9') + ".");
  ASSERT_EQ(word.size(), 1u);
  EXPECT_EQ(word[0].size(), 1000000u);
}

TEST(Tokenizer, AbbreviationsAreExactAndCaseSensitive) {
  for (const char* a : {"etc", "Mr", "Mrs", "Dr", "U.S.A"}) EXPECT_TRUE(SimpleTokenizer::isAbbreviation(a)) << a;
  for (const char* a : {"ETC", "mr", "Dr.", "USA", ""}) EXPECT_FALSE(SimpleTokenizer::isAbbreviation(a)) << a;
}
