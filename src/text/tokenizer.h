// Rule-based English tokenizer shared by indexing and querying.
//
// Word characters are the ASCII letters, digits and the underscore, and every
// byte of 0x80 or above, so a UTF-8 character stays inside its word. Tokens
// are runs of word characters joined by . ' - / , & as the rules below split
// them; a token that ends in exactly one period loses it unless it is one of
// the abbreviations, and a piece without a word character is no token at all.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace hybridstore {

class SimpleTokenizer {
public:
  // The rules, as regular-expression rewrites applied in order, followed by a
  // split on WHITESPACE and, for each piece, the two tests below. They define
  // the tokens; split() produces the same tokens in one forward scan, because
  // std::regex recurses per character and overflows the stack on long runs of
  // blanks or periods.
  static const std::vector<std::regex> DELIMITERS;
  static const std::vector<const char*> DELIMITER_FORMATS;
  static const std::regex WHITESPACE;
  // A piece without a word character is dropped.
  static const std::regex WORD_CHARACTER;
  // A piece that ends in exactly one period loses it (capture 1 is the rest),
  // unless the rest is an abbreviation.
  static const std::regex FINAL_PERIOD;

  std::vector<std::string> split(const std::string& text);
  static bool isAbbreviation(const std::string& token);

  // Calls f(std::string_view) for each token of split(text), in order, without
  // allocating; the views point into text.
  template <class F>
  static void for_each_token(std::string_view text, F&& f);

  // The regex definition itself, for tests; only for short texts.
  static std::vector<std::string> split_with_rules(const std::string& text);

  // What the C library's tolower does to each byte in the C locale.
  static void to_lower_ascii(std::string& s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  // What a query text searches for: its tokens, lowercased.
  static std::vector<std::string> query_terms(std::string_view text);

private:
  static bool is_abbreviation(std::string_view token) {
    switch (token.size()) {
    case 2: return token == "Mr" || token == "Dr";
    case 3: return token == "etc" || token == "Mrs";
    case 5: return token == "U.S.A";
    default: return false;
    }
  }
  // Emits the token of one piece [b, e) of a chunk, if it is one.
  template <class F>
  static void emit_piece(const char* b, const char* e, bool surely_word, F& f);
};

namespace tokenizer_detail {
// Byte classes, as bits: word characters; the joiners ' - / , & that stay
// inside chunks; the period, also a joiner. Every other byte (whitespace and
// the rest of ASCII) is 0: it ends a chunk and is never part of a token.
enum : unsigned char { SEPARATOR = 0, WORD = 1, JOINER = 2, PERIOD = 4 };
extern const unsigned char BYTE_CLASS[256];
}  // namespace tokenizer_detail

template <class F>
void SimpleTokenizer::emit_piece(const char* b, const char* e, bool surely_word, F& f) {
  using namespace tokenizer_detail;
  if (!surely_word) {
    const char* p = b;
    while (p < e && BYTE_CLASS[static_cast<unsigned char>(*p)] != WORD) ++p;
    if (p == e) return;
  }
  // A word character precedes a lone final period, so the rest is not empty.
  if (e[-1] == '.' && e[-2] != '.' && !is_abbreviation(std::string_view(b, static_cast<size_t>(e - 1 - b)))) --e;
  f(std::string_view(b, static_cast<size_t>(e - b)));
}

template <class F>
void SimpleTokenizer::for_each_token(std::string_view text, F&& f) {
  using namespace tokenizer_detail;
  const char* s = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (BYTE_CLASS[static_cast<unsigned char>(s[i])] == SEPARATOR) {
      ++i;
      continue;
    }
    // A maximal chunk [start, end) of word characters and joiners.
    const size_t start = i;
    unsigned char seen = 0;
    unsigned char cls;
    while (i < n && (cls = BYTE_CLASS[static_cast<unsigned char>(s[i])]) != SEPARATOR) {
      seen |= cls;
      ++i;
    }
    const size_t end = i;
    if (seen == WORD) {
      f(std::string_view(s + start, end - start));
      continue;
    }
    if (!(seen & WORD)) continue;  // joiners only: no piece can hold a word character

    // Split off at the end, when something follows (every separator becomes
    // whitespace): a comma, then an apostrophe. Neither is a token, and the
    // rest keeps every word character of the chunk.
    size_t body_end = end;
    if (end < n) {
      if (s[body_end - 1] == ',') --body_end;
      if (body_end > start && s[body_end - 1] == '\'') --body_end;
    }
    if (!(seen & PERIOD)) {
      emit_piece(s + start, s + body_end, true, f);
      continue;
    }
    // Runs of three or more periods are pieces of their own (and no tokens).
    size_t piece = start;
    size_t k = start;
    while (k < body_end) {
      if (s[k] != '.') {
        ++k;
        continue;
      }
      size_t run_end = k;
      while (run_end < body_end && s[run_end] == '.') ++run_end;
      if (run_end - k >= 3) {
        if (k > piece) emit_piece(s + piece, s + k, false, f);
        piece = run_end;
      }
      k = run_end;
    }
    if (body_end > piece) emit_piece(s + piece, s + body_end, piece == start, f);
  }
}

}  // namespace hybridstore
