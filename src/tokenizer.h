// Rule-based English tokenizer shared by indexing and querying.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

class SimpleTokenizer {
public:
  // The rules, as regular-expression rewrites applied in order, followed by a
  // split on WHITESPACE. They define the tokens; split() produces the same
  // tokens in one forward scan, because std::regex recurses per character and
  // overflows the stack on long runs of blanks or periods.
  static const std::vector<std::regex> DELIMITERS;
  static const std::vector<const char*> DELIMITER_FORMATS;
  static const std::regex WHITESPACE;

  std::vector<std::string> split(const std::string& text);
  static bool isAbbreviation(const std::string& token);

  // Calls f(std::string_view) for each token of split(text), in order, without
  // allocating per token (the views point into text, or at a local buffer for
  // a final abbreviation merge).
  template <class F>
  static void for_each_token(std::string_view text, F&& f);

  // The regex definition itself, for tests; only for short texts.
  static std::vector<std::string> split_with_rules(const std::string& text);

  // What the C library's tolower does to each byte in the C locale.
  static void to_lower_ascii(std::string& s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

private:
  // Calls emit(begin, end) for each token before the abbreviation merge.
  template <class Emit>
  static void scan(const char* s, size_t n, Emit&& emit);
  static bool is_abbreviation(std::string_view token);
};

namespace tokenizer_detail {
// Byte classes: word characters and . ' - / , & stay inside chunks; whitespace
// separates; every other byte is a token of its own.
enum : unsigned char { PUNCT = 0, KEEP = 1, SPACE = 2 };
extern const unsigned char BYTE_CLASS[256];
}  // namespace tokenizer_detail

template <class Emit>
void SimpleTokenizer::scan(const char* s, size_t n, Emit&& emit) {
  using namespace tokenizer_detail;
  size_t i = 0;
  while (i < n) {
    const unsigned char cls = BYTE_CLASS[static_cast<unsigned char>(s[i])];
    if (cls == SPACE) {
      ++i;
      continue;
    }
    if (cls == PUNCT) {
      emit(s + i, s + i + 1);
      ++i;
      continue;
    }
    // A maximal chunk of KEEP bytes [start, end).
    const size_t start = i;
    bool has_period = false;
    while (i < n && BYTE_CLASS[static_cast<unsigned char>(s[i])] == KEEP) {
      has_period |= s[i] == '.';
      ++i;
    }
    const size_t end = i;
    const bool followed = end < n;  // by a separator or a punctuation byte

    // Trailing pieces split off the chunk, in text order.
    size_t body_end = end;
    const char* tail[2];
    int tail_count = 0;
    bool comma_split = false;
    if (followed && s[end - 1] == ',') {
      comma_split = true;
      body_end = end - 1;
    }
    bool apostrophe_split = false;
    if (comma_split ? (body_end > start && s[body_end - 1] == '\'') : (followed && s[end - 1] == '\'')) {
      apostrophe_split = true;
      --body_end;
    }
    if (apostrophe_split) tail[tail_count++] = s + body_end;
    if (comma_split) tail[tail_count++] = s + end - 1;
    bool period_split = false;
    if (!comma_split && !apostrophe_split && s[end - 1] == '.') {
      // The period ends a line or the text, after blanks only.
      size_t j = end;
      while (j < n && s[j] == ' ') ++j;
      if (j == n || s[j] == '\n') {
        period_split = true;
        body_end = end - 1;
      }
    }

    // The body, with runs of three or more periods split out.
    size_t piece = start;
    size_t k = has_period ? start : body_end;
    while (k < body_end) {
      if (s[k] != '.') {
        ++k;
        continue;
      }
      size_t run_end = k;
      while (run_end < body_end && s[run_end] == '.') ++run_end;
      if (run_end - k >= 3) {
        if (k > piece) emit(s + piece, s + k);
        emit(s + k, s + run_end);
        piece = run_end;
      }
      k = run_end;
    }
    if (body_end > piece) emit(s + piece, s + body_end);

    for (int t = 0; t < tail_count; ++t) emit(tail[t], tail[t] + 1);
    if (period_split) emit(s + end - 1, s + end);
  }
}

template <class F>
void SimpleTokenizer::for_each_token(std::string_view text, F&& f) {
  // Two tokens are held back, since the last two may merge.
  std::string_view held[2];
  int count = 0;
  scan(text.data(), text.size(), [&](const char* b, const char* e) {
    std::string_view token(b, static_cast<size_t>(e - b));
    if (count == 2) {
      f(held[0]);
      held[0] = held[1];
      held[1] = token;
    } else {
      held[count++] = token;
    }
  });
  if (count == 2 && held[1] == "." && is_abbreviation(held[0])) {
    std::string merged(held[0]);
    merged.push_back('.');
    f(std::string_view(merged));
    return;
  }
  for (int t = 0; t < count; ++t) f(held[t]);
}
