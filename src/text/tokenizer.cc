/*
 * Supplies the byte-class table that the header's scanning templates index, plus two routes to the
 * same tokens. The fast route collects what the forward scan emits; the other applies the regex
 * rewrites in order, splits on whitespace and filters the pieces. Query terms take the fast route
 * and are then lowercased. A change to the byte classes, the regexes or the abbreviation test must
 * keep both routes in agreement.
 */
#include "text/tokenizer.h"

namespace hybridstore {

namespace tokenizer_detail {

namespace {
// Takes an int from 0 to 255, since a signed char would make high bytes negative and miss the 0x80
// test. The period has its own bit so that the scan can skip the search for period runs in chunks
// without one.
constexpr unsigned char classify(int c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80) return WORD;
  if (c == '.') return PERIOD;
  if (c == '\'' || c == '-' || c == '/' || c == ',' || c == '&') return JOINER;
  return SEPARATOR;
}

struct Table {
  unsigned char v[256];
  constexpr Table() : v() {
    for (int c = 0; c < 256; ++c) v[c] = classify(c);
  }
};
constexpr Table TABLE;
}  // namespace

const unsigned char BYTE_CLASS[256] = {
#define R(i) TABLE.v[i], TABLE.v[i + 1], TABLE.v[i + 2], TABLE.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

}  // namespace tokenizer_detail

// \w looks at single bytes in the C locale; the high bytes are added by hand.
const std::vector<std::regex> SimpleTokenizer::DELIMITERS = {
    std::regex(R"(([^\w\.\'\-\/,&\x80-\xff]))", std::regex::ECMAScript),
    std::regex(R"((,\s))", std::regex::ECMAScript),
    std::regex(R"(('\s))", std::regex::ECMAScript),
    std::regex(R"((\.{3,}))", std::regex::ECMAScript),
};

// Paired with DELIMITERS by index. The comma and apostrophe rules capture the following blank, so
// they add only a leading space: "a, b" becomes "a , b", while "1,000" stays whole.
const std::vector<const char*> SimpleTokenizer::DELIMITER_FORMATS = {" $1 ", " $1", " $1", " $1 "};

const std::regex SimpleTokenizer::WHITESPACE(R"(\s+)", std::regex::ECMAScript);

const std::regex SimpleTokenizer::WORD_CHARACTER(R"([\w\x80-\xff])", std::regex::ECMAScript);

const std::regex SimpleTokenizer::FINAL_PERIOD(R"((.*[^.])\.)", std::regex::ECMAScript);

bool SimpleTokenizer::isAbbreviation(const std::string& token) { return is_abbreviation(token); }

std::vector<std::string> SimpleTokenizer::split(const std::string& text) {
  std::vector<std::string> tokens;
  tokens.reserve(text.size() / 5 + 1);
  for_each_token(text, [&tokens](std::string_view t) { tokens.emplace_back(t); });
  return tokens;
}

std::vector<std::string> SimpleTokenizer::split_with_rules(const std::string& text) {
  std::string s = text;
  for (size_t r = 0; r < DELIMITERS.size(); ++r) s = std::regex_replace(s, DELIMITERS[r], DELIMITER_FORMATS[r]);
  std::vector<std::string> tokens;
  // Index -1 yields the text between matches; leading whitespace gives an empty first piece, which
  // the word-character test drops.
  for (std::sregex_token_iterator it(s.begin(), s.end(), WHITESPACE, -1), end; it != end; ++it) {
    std::string piece = it->str();
    if (!std::regex_search(piece, WORD_CHARACTER)) continue;
    std::smatch m;
    if (std::regex_match(piece, m, FINAL_PERIOD) && !isAbbreviation(m[1].str())) piece = m[1].str();
    tokens.push_back(std::move(piece));
  }
  return tokens;
}

std::vector<std::string> SimpleTokenizer::query_terms(std::string_view text) {
  std::vector<std::string> terms;
  for_each_token(text, [&terms](std::string_view t) {
    std::string term(t);
    // Lowercasing comes after splitting because abbreviations match by case: "Dr." ends as "dr.",
    // but "dr." loses its period.
    to_lower_ascii(term);
    if (!term.empty()) terms.push_back(std::move(term));
  });
  return terms;
}

}  // namespace hybridstore
