/*
 * Checks a SimpleTokenizer that keeps punctuation as tokens of its own. Its split() is held
 * against written-out results and against split_with_rules(), which must agree on the table and on
 * random texts. Very long runs and the abbreviation lookup are tested apart.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tokenizer.h"

namespace {

std::string join(const std::vector<std::string>& tokens) {
  std::string out;
  // The separator depends on the position, not on out being empty, so an empty token among others
  // would show.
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

}  // namespace

class TokenizerTable : public testing::TestWithParam<Case> {};

TEST_P(TokenizerTable, SplitsAsTheRulesSay) {
  SimpleTokenizer tokenizer;
  const Case& c = GetParam();
  EXPECT_EQ(join(tokenizer.split(c.text)), c.tokens);
  EXPECT_EQ(join(SimpleTokenizer::split_with_rules(c.text)), c.tokens);
}

// A final period comes off first, then a run of three becomes a token: "Wait..." leaves two
// periods, which stay on the word, while "a...." leaves three, giving "a|...|.". Bytes of 0x80 and
// above stand alone, so "é" becomes two tokens.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizerTable,
    testing::Values(Case{"Hello, world!", "Hello|,|world|!"}, Case{"The U.S.A.", "The|U.S.A."},
                    Case{"I met Dr. Smith.", "I|met|Dr.|Smith|."}, Case{"Dr.", "Dr."}, Case{"dr.", "dr|."},
                    Case{"wait...what", "wait|...|what"}, Case{"Wait...", "Wait..|."},
                    Case{"1,000 items, 2,000 more", "1,000|items|,|2,000|more"}, Case{"dogs' toys", "dogs|'|toys"},
                    Case{"It's John's book.", "It's|John's|book|."}, Case{"e-mail/web & co", "e-mail/web|&|co"},
                    Case{"(see above)", "(|see|above|)"}, Case{"end.\nNext line", "end|.|Next|line"},
                    Case{"caf\xc3\xa9 ok", "caf|\xc3|\xa9|ok"}, Case{"", ""}, Case{" \t\n ", ""}, Case{".", "."},
                    Case{"a,", "a,"}, Case{"a', b", "a|'|,|b"}, Case{"a,' b", "a,|'|b"}, Case{"x.\t", "x."},
                    Case{"x.  \n", "x|."}, Case{"a....", "a|...|."}, Case{"Mr .", "Mr."}, Case{"etc", "etc"}));

// The alphabet repeats periods, commas, quotes and whitespace at its end to make them likelier.
// Its NUL is added by count, since a literal would end there.
TEST(Tokenizer, ScannerMatchesTheRegexRulesOnRandomTexts) {
  // Rich in the bytes the rules treat specially.
  const std::string alphabet = std::string(".,'-/& \t\n\r\v\f()[]09azAZ_!?\";:") + "\x80\xc3\xa9\xff" +
                               std::string(1, '\0') + "....,,''  \n\n";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  SimpleTokenizer tokenizer;
  const std::vector<std::string> words = {"Dr", "Mr", "Mrs", "etc", "U.S.A", "dr", "the"};
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    const int n = length(rng);
    for (int j = 0; j < n; ++j) {
      // About one step in eight adds a whole word. The alphabet has no D or r, so "Dr" can come
      // only from here.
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
  // The last period is split off and the other 999999 stay together as one token.
  const auto periods = tokenizer.split(std::string(1000000, '.'));
  ASSERT_EQ(periods.size(), 2u);
  EXPECT_EQ(periods[0].size(), 999999u);
  EXPECT_EQ(periods[1], ".");
  // The comma before the space is split off, so the run gives two tokens and "x" the third.
  const auto commas = tokenizer.split(std::string(1000000, ',') + " x");
  EXPECT_EQ(commas.size(), 3u);
}

// The closing period is not part of an abbreviation: "U.S.A" matches with its inner periods, "Dr."
// does not.
TEST(Tokenizer, AbbreviationsAreExactAndCaseSensitive) {
  for (const char* a : {"etc", "Mr", "Mrs", "Dr", "U.S.A"}) EXPECT_TRUE(SimpleTokenizer::isAbbreviation(a)) << a;
  for (const char* a : {"ETC", "mr", "Dr.", "USA", ""}) EXPECT_FALSE(SimpleTokenizer::isAbbreviation(a)) << a;
}
