/*
 * Turns text into index terms: it cuts UTF-8 text into words, folds case and compatibility forms,
 * drops stop words and stems the rest. scan finds runs of non-separator characters and sends plain
 * ASCII words straight to analyse_part, while other runs go through split_chunk first.
 * analyse_part normalises, filters and stems one part, and an empty result means there is no term.
 * Working buffers, the stemmer and a term cache live in an AnalyzerScratch, so the Analyzer's
 * methods can be const. Scratches are leased from a mutex-guarded pool and go back to it when the
 * lease ends.
 */
#include "text/analyzer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "absl/strings/string_view.h"
#include "libstemmer.h"
#include "utf8proc.h"

namespace hybridstore {

// Lowercase words without contractions, so a text's "don't" is not dropped as a stop word by this
// list.
const std::vector<std::string_view> ENGLISH_STOP_WORDS = {
    "a",       "about",  "above",      "after",    "again",      "against", "all",       "am",      "an",    "and",
    "any",     "are",    "as",         "at",       "be",         "because", "been",      "before",  "being", "below",
    "between", "both",   "but",        "by",       "can",        "could",   "did",       "do",      "does",  "doing",
    "down",    "during", "each",       "few",      "for",        "from",    "further",   "had",     "has",   "have",
    "having",  "he",     "her",        "here",     "hers",       "herself", "him",       "himself", "his",   "how",
    "i",       "if",     "in",         "into",     "is",         "it",      "its",       "itself",  "just",  "me",
    "more",    "most",   "my",         "myself",   "no",         "nor",     "not",       "of",      "off",   "on",
    "once",    "only",   "or",         "other",    "our",        "ours",    "ourselves", "out",     "over",  "own",
    "same",    "she",    "should",     "so",       "some",       "such",    "than",      "that",    "the",   "their",
    "theirs",  "them",   "themselves", "then",     "there",      "these",   "they",      "this",    "those", "through",
    "to",      "too",    "under",      "until",    "up",         "very",    "was",       "we",      "were",  "what",
    "when",    "where",  "which",      "while",    "who",        "whom",    "why",       "will",    "with",  "would",
    "you",     "your",   "yours",      "yourself", "yourselves",
};

AnalyzerConfig AnalyzerConfig::english() {
  AnalyzerConfig c;
  c.language = "english";
  c.stop_words.assign(ENGLISH_STOP_WORDS.begin(), ENGLISH_STOP_WORDS.end());
  c.remove_diacritics = true;
  return c;
}

namespace {

// The names README documents. libstemmer also takes aliases and codes ("en",
// "de", "dutch_porter"), each the stemmer alone without a preset's stop words,
// and reads a name up to its first NUL: neither is a name of ours.
constexpr const char* DOCUMENTED_LANGUAGES[] = {
    "arabic",     "armenian", "basque",    "catalan", "danish",     "dutch",      "english", "finnish",
    "french",     "german",   "greek",     "hindi",   "hungarian",  "indonesian", "irish",   "italian",
    "lithuanian", "nepali",   "norwegian", "porter",  "portuguese", "romanian",   "russian", "serbian",
    "spanish",    "swedish",  "tamil",     "turkish", "yiddish",
};

// A name as a message shows it: control characters (NUL) escaped.
std::string shown(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

// Intersects the documented names with those the linked libstemmer was built with, in documented
// order. A language left out of the library build is therefore neither listed nor accepted by the
// constructor.
std::vector<std::string> stemmer_languages() {
  std::vector<std::string> out;
  for (const char* name : DOCUMENTED_LANGUAGES) {
    for (const char** l = sb_stemmer_list(); *l != nullptr; ++l) {
      if (std::strcmp(*l, name) == 0) out.emplace_back(name);
    }
  }
  return out;
}

namespace {

// Character classes of the scan.
enum CharClass : unsigned char {
  SEPARATOR = 0,
  WORD,    // letters, digits, the underscore
  MARK,    // combining marks and format characters: inside words, never a word alone
  SPLIT,   // hyphen, dashes, slash: between the parts of a word
  PERIOD,  // the next four are trimmed from the ends of a part
  APOSTROPHE,
  AMPERSAND,
  COMMA,
};

constexpr unsigned char ascii_class(int c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return WORD;
  switch (c) {
  case '-':
  case '/': return SPLIT;
  case '.': return PERIOD;
  case '\'': return APOSTROPHE;
  case '&': return AMPERSAND;
  case ',': return COMMA;
  default: return SEPARATOR;
  }
}

// Built at compile time, so classifying an ASCII byte in the scan is a single array read.
struct AsciiTable {
  unsigned char v[128];
  constexpr AsciiTable() : v() {
    for (int c = 0; c < 128; ++c) v[c] = ascii_class(c);
  }
};
constexpr AsciiTable ASCII;

bool is_apostrophe(int32_t cp) { return cp == 0x2019 || cp == 0x2018 || cp == 0xFF07; }

// Apostrophes and slashes are tested before the category, because their Unicode categories
// (quotes, other punctuation, math symbols) would fall to the default and cut the word as
// separators.
unsigned char unicode_class(int32_t cp) {
  if (is_apostrophe(cp)) return APOSTROPHE;
  if (cp == 0x2044 || cp == 0x2215 || cp == 0xFF0F) return SPLIT;  // fraction, division and full-width slashes
  switch (utf8proc_category(cp)) {
  case UTF8PROC_CATEGORY_LU:
  case UTF8PROC_CATEGORY_LL:
  case UTF8PROC_CATEGORY_LT:
  case UTF8PROC_CATEGORY_LM:
  case UTF8PROC_CATEGORY_LO:
  case UTF8PROC_CATEGORY_ND:
  case UTF8PROC_CATEGORY_NL:
  case UTF8PROC_CATEGORY_NO:
  case UTF8PROC_CATEGORY_PC: return WORD;
  case UTF8PROC_CATEGORY_MN:
  case UTF8PROC_CATEGORY_MC:
  case UTF8PROC_CATEGORY_ME:
  // Format characters include the soft hyphen. As a MARK it does not break the word, and normalise
  // later drops it through UTF8PROC_IGNORE.
  case UTF8PROC_CATEGORY_CF: return MARK;
  case UTF8PROC_CATEGORY_PD: return SPLIT;
  default: return SEPARATOR;
  }
}

struct Char {
  unsigned char cls;
  unsigned char len;
};

// The class and byte length of the character at s[i]; a byte that starts no
// valid UTF-8 sequence is a separator of its own.
inline Char char_at(const unsigned char* s, size_t n, size_t i) {
  if (s[i] < 0x80) return {ASCII.v[s[i]], 1};
  utf8proc_int32_t cp = 0;
  // The length passed is what remains before n, so a sequence cut off by the end is reported as an
  // error instead of being read past it.
  const utf8proc_ssize_t len = utf8proc_iterate(s + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
  if (len <= 0) return {SEPARATOR, 1};
  return {unicode_class(cp), static_cast<unsigned char>(len)};
}

// The start of the character that ends at s[e - 1].
inline size_t char_before(const unsigned char* s, size_t b, size_t e) {
  // Needs e > b. Steps back over continuation bytes, at most to the fourth byte from the end, the
  // longest UTF-8 sequence, and never before b. For "é" (C3 A9) it lands on C3.
  size_t p = e - 1;
  while (p > b && (s[p] & 0xC0) == 0x80 && e - p < 4) --p;
  return p;
}

bool is_trimmed(unsigned char cls) { return cls == PERIOD || cls == APOSTROPHE || cls == AMPERSAND || cls == COMMA; }

// Counts the bytes that are not continuation bytes: "café" has five bytes and gives 4.
size_t code_points(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

utf8proc_int32_t fold_apostrophe(utf8proc_int32_t cp, void*) { return is_apostrophe(cp) ? '\'' : cp; }

// A full cache is about 3 MB; the pool keeps a few, for single adds and queries.
constexpr size_t CACHE_LIMIT = size_t{1} << 15;
// Longer parts are analysed afresh each time, which keeps rare long strings from filling the
// cache. A part of exactly 48 bytes is still cached.
constexpr size_t CACHED_PART_BYTES = 48;
constexpr size_t POOL_LIMIT = 8;

}  // namespace

AnalyzerScratch::~AnalyzerScratch() { sb_stemmer_delete(stemmer_); }

// fold_options_ reads config_, not the moved-from parameter, so config_ has to be declared before
// it in the class: members are initialised in declaration order.
Analyzer::Analyzer(AnalyzerConfig config)
    : config_(std::move(config)),
      fold_options_(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE |
                    (config_.remove_diacritics ? UTF8PROC_STRIPMARK : 0)) {
  if (config_.language != "none") {
    const std::vector<std::string> known = stemmer_languages();
    // The name is looked up before libstemmer sees it. "english" followed by a NUL and more text
    // differs from "english" as a std::string, yet c_str() would make libstemmer read it as
    // "english".
    sb_stemmer* probe = std::find(known.begin(), known.end(), config_.language) == known.end()
                            ? nullptr
                            : sb_stemmer_new(config_.language.c_str(), nullptr);
    if (probe == nullptr) {
      std::string names;
      for (const std::string& l : known) names += (names.empty() ? "" : ", ") + l;
      throw std::invalid_argument("unknown language '" + shown(config_.language) + "' (one of " + names + ", or none)");
    }
    sb_stemmer_delete(probe);
  }
  auto scratch = new_scratch();
  // Stop words take the same folding as text, so the lookup in analyse_part compares like with
  // like. "The" in a configuration matches "the" in a text.
  for (const std::string& w : config_.stop_words) stop_words_.emplace(normalise(w, *scratch));
}

Analyzer::~Analyzer() = default;

// Each scratch gets a stemmer of its own, since a stemmer keeps its current word and result inside
// itself. With language "none" the pointer stays null and analyse_part skips stemming.
std::unique_ptr<AnalyzerScratch> Analyzer::new_scratch() const {
  sb_stemmer* stemmer = nullptr;
  if (config_.language != "none") {
    stemmer = sb_stemmer_new(config_.language.c_str(), nullptr);
    // The constructor has already refused unknown names, so a null here is taken as a lack of
    // memory.
    if (stemmer == nullptr) throw std::bad_alloc();
  }
  return std::unique_ptr<AnalyzerScratch>(new AnalyzerScratch(stemmer));
}

namespace {

// Canonical order: each run of combining marks sorted, stably, by combining
// class. utf8proc sorts them by swapping neighbours, quadratic in a run's
// length, so one long run of marks took seconds; this is the same order.
void reorder_marks(int32_t* cps, size_t n) {
  auto cls = [](int32_t cp) { return utf8proc_get_property(cp)->combining_class; };
  for (size_t i = 0; i < n;) {
    if (cls(cps[i]) == 0) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < n && cls(cps[end]) != 0) ++end;
    // Stable, because marks of equal class must keep their order. Marks with classes 230, 220, 230
    // become 220, 230, 230, with the two 230s in their first order. Characters of class 0 never
    // move and end each run.
    if (end - i > 1) std::stable_sort(cps + i, cps + end, [&](int32_t a, int32_t b) { return cls(a) < cls(b); });
    i = end;
  }
}

}  // namespace

// Returns a view into scratch.word_, valid until the next call with the same scratch. With
// remove_diacritics "Café" gives "cafe", without it "café".
std::string_view Analyzer::normalise(std::string_view word, AnalyzerScratch& scratch) const {
  std::string& out = scratch.word_;
  auto as_bytes = [&] {
    out.assign(word.data(), word.size());
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::string_view(out);
  };
  bool ascii = true;
  for (char c : word) ascii &= static_cast<unsigned char>(c) < 0x80;
  // For ASCII, case folding is plain lowercasing and nothing can decompose, so the Unicode steps
  // are skipped.
  if (ascii) return as_bytes();
  // What utf8proc_map_custom does, with the marks put in order in linear time:
  // each code point decomposed and folded, then composed and re-encoded.
  std::vector<int32_t>& buffer = scratch.codepoints_;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(word.data());
  const auto options = static_cast<utf8proc_option_t>(fold_options_);
  size_t n = 0;
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  for (size_t at = 0; at < word.size();) {
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(word.size() - at), &cp);
    // Not valid UTF-8 (the scan gives no such words): the bytes as they are, ASCII lowercased.
    if (length <= 0 || cp < 0) return as_bytes();
    at += static_cast<size_t>(length);
    // Done before decomposition, so "don’t" and "don't" end as the same term.
    cp = fold_apostrophe(cp, nullptr);
    for (;;) {
      // The re-encoding writes a terminating byte after the text: one element
      // more than the code points.
      if (buffer.size() < n + 8) buffer.resize(std::max(buffer.size() * 2, n + 64));
      const utf8proc_ssize_t room = static_cast<utf8proc_ssize_t>(buffer.size() - n - 1);
      const utf8proc_ssize_t made = utf8proc_decompose_char(cp, buffer.data() + n, room, options, &boundclass);
      if (made < 0) throw std::runtime_error(utf8proc_errmsg(made));
      // utf8proc_decompose_char returns the count it needs even when that exceeds the room. In
      // that case n stays put, the buffer grows and the same code point is decomposed again.
      if (made <= room) {
        n += static_cast<size_t>(made);
        break;
      }
      buffer.resize(n + static_cast<size_t>(made) + 8);
    }
  }
  reorder_marks(buffer.data(), n);
  // Composition relies on the marks being in canonical order, hence the reordering first. The
  // UTF-8 text is written over the code points in the same buffer, which is why the buffer is read
  // as bytes below.
  const utf8proc_ssize_t length = utf8proc_reencode(buffer.data(), static_cast<utf8proc_ssize_t>(n), options);
  if (length < 0) throw std::runtime_error(utf8proc_errmsg(length));
  out.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
  return out;
}

// The returned view points into the scratch and may die with the next part, when the cache is
// cleared or long_term_ overwritten, so callers must use or copy it at once. The cache and stemmer
// reflect this analyzer's configuration, so a scratch must not be shared between differently
// configured analyzers.
std::string_view Analyzer::analyse_part(std::string_view part, AnalyzerScratch& scratch) const {
  const bool cached = part.size() <= CACHED_PART_BYTES;
  if (cached) {
    // The key is the raw part, so a hit skips folding and stemming alike. "Running" and "running"
    // take two entries holding the same term, and stop words are cached as empty terms.
    auto it = scratch.cache_.find(absl::string_view(part.data(), part.size()));
    if (it != scratch.cache_.end()) return it->second;
  }
  const std::string_view word = normalise(part, scratch);
  std::string_view term;
  // Checked before stemming because the set holds unstemmed words. A word is empty when folding
  // dropped all its characters as ignorable.
  if (word.empty() || stop_words_.contains(absl::string_view(word.data(), word.size()))) {
    term = {};
  } else if (scratch.stemmer_ == nullptr || code_points(word) > MAX_STEMMED_CHARACTERS) {
    term = word;
  } else {
    const sb_symbol* stem = sb_stemmer_stem(scratch.stemmer_, reinterpret_cast<const sb_symbol*>(word.data()),
                                            static_cast<int>(word.size()));
    if (stem == nullptr) throw std::bad_alloc();
    term =
        std::string_view(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(scratch.stemmer_)));
  }
  if (!cached) {
    scratch.long_term_.assign(term.data(), term.size());
    return scratch.long_term_;
  }
  // Emptied whole instead of evicting single entries. word and term point into the scratch's word
  // buffer or the stemmer, not into the cache, so they survive the clearing.
  if (scratch.cache_.size() >= CACHE_LIMIT) scratch.cache_.clear();
  return scratch.cache_.emplace(std::string(part), std::string(term)).first->second;
}

void Analyzer::split_chunk(std::string_view chunk, AnalyzerScratch& scratch, void (*emit)(void*, std::string_view),
                           void* context) const {
  const auto* s = reinterpret_cast<const unsigned char*>(chunk.data());
  const size_t n = chunk.size();
  auto is_digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  // Trims and emits the part in [b, e). An empty range yields nothing, so the callers below need
  // not check for neighbouring splits.
  auto part = [&](size_t b, size_t e) {
    while (b < e) {
      const Char c = char_at(s, e, b);
      if (!is_trimmed(c.cls)) break;
      b += c.len;
    }
    // Repeats because one removal can expose another: "James's." loses the period, then the 's,
    // and leaves "James". The & inside "R&D" stays, as trimming works from the ends.
    while (e > b) {
      const size_t p = char_before(s, b, e);
      const unsigned char cls = char_at(s, e, p).cls;
      if (is_trimmed(cls)) {
        e = p;
        continue;
      }
      // A possessive 's (or ’s).
      if ((s[p] == 's' || s[p] == 'S') && p > b) {
        // Stepping back by character is needed here, since a typographic apostrophe takes three
        // bytes.
        const size_t q = char_before(s, b, p);
        if (char_at(s, p, q).cls == APOSTROPHE) {
          e = q;
          continue;
        }
      }
      break;
    }
    // At least one WORD character is required, so a lone "&" or a run of bare combining marks
    // gives no term.
    bool word = false;
    for (size_t i = b; i < e && !word;) {
      const Char c = char_at(s, e, i);
      word = c.cls == WORD;
      i += c.len;
    }
    if (!word) return;
    const std::string_view term = analyse_part(std::string_view(chunk.data() + b, e - b), scratch);
    if (!term.empty()) emit(context, term);
  };
  size_t start = 0;
  // For "well-known,1,000..." the parts are "well", "known" and "1,000": the hyphen splits, the
  // first comma has no digit before it, the second sits between digits, and the run of periods
  // ends the last part.
  for (size_t i = 0; i < n;) {
    const Char c = char_at(s, n, i);
    if (c.cls == SPLIT) {
      part(start, i);
      start = i + c.len;
    } else if (c.cls == PERIOD && i + 1 < n && s[i + 1] == '.') {
      // A single period stays inside the part, as in "3.14". Two or more split, and the whole run
      // is skipped here, so the loop continues without advancing again.
      part(start, i);
      while (i < n && s[i] == '.') ++i;
      start = i;
      continue;
    } else if (c.cls == COMMA && !(i > 0 && is_digit(s[i - 1]) && i + 1 < n && is_digit(s[i + 1]))) {
      part(start, i);
      start = i + 1;
    }
    i += c.len;
  }
  part(start, n);
}

void Analyzer::scan(std::string_view text, AnalyzerScratch& scratch, void (*emit)(void*, std::string_view),
                    void* context) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    Char c = char_at(s, n, i);
    if (c.cls == SEPARATOR) {
      i += c.len;
      continue;
    }
    const size_t start = i;
    bool plain = true;  // only ASCII word characters: the chunk is one part
    while (i < n) {
      c = char_at(s, n, i);
      if (c.cls == SEPARATOR) break;
      plain &= c.cls == WORD && c.len == 1;
      i += c.len;
    }
    const std::string_view chunk(text.data() + start, i - start);
    // Such a chunk has nothing to split or trim, so it bypasses split_chunk.
    if (plain) {
      const std::string_view term = analyse_part(chunk, scratch);
      if (!term.empty()) emit(context, term);
    } else {
      split_chunk(chunk, scratch, emit, context);
    }
  }
}

// A pooled scratch comes back with its cache filled, which speeds up small calls. A new one is
// made after the lock is released, so building a stemmer does not hold up other threads.
Analyzer::ScratchLease Analyzer::lease_scratch() const {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!pool_.empty()) {
      ScratchLease scratch(pool_.back().release(), ScratchReturn{this});
      pool_.pop_back();
      return scratch;
    }
  }
  return ScratchLease(new_scratch().release(), ScratchReturn{this});
}

void Analyzer::ScratchReturn::operator()(AnalyzerScratch* scratch) const {
  // Taking ownership first means the scratch is deleted if there is no analyzer or the pool is
  // full. Being declared before the lock, owned is destroyed after the unlock, so freeing a large
  // cache happens outside the mutex. Leases must end before their analyzer does, as this uses its
  // mutex and pool.
  std::unique_ptr<AnalyzerScratch> owned(scratch);
  if (analyzer == nullptr) return;
  std::lock_guard<std::mutex> lock(analyzer->pool_mutex_);
  if (analyzer->pool_.size() < POOL_LIMIT) analyzer->pool_.push_back(std::move(owned));
}

// Adds to out without clearing it, repeated terms included. Each term is copied into a string
// because the view does not outlast the callback.
void Analyzer::append_terms(std::string_view text, std::vector<std::string>& out) const {
  ScratchLease scratch = lease_scratch();
  for_each_term(text, *scratch, [&out](std::string_view t) { out.emplace_back(t); });
}

}  // namespace hybridstore
