// The opt-in text analyzer: Unicode-aware words, word parts, folding, stop
// words and Snowball stemming. One analyzer serves a store's documents and its
// queries alike, so both sides reach the same terms.
//
// A text splits into chunks at whitespace and at punctuation other than the
// joiners (hyphens and dashes, slash, period, apostrophes, ampersand, comma);
// a chunk splits into parts at hyphens, dashes and slashes, at runs of two or
// more periods, and at commas that do not stand between two digits. A part
// loses the periods, apostrophes, ampersands and commas at its ends and a
// possessive 's; what is left, if it holds a letter or digit, is a word. A word
// is normalised (NFKC, Unicode case folding, default-ignorable characters
// dropped, optionally every combining mark removed), dropped if it is a stop
// word, and stemmed unless it is longer than MAX_STEMMED_CHARACTERS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

struct sb_stemmer;

namespace hybridstore {

// What an analyzer is made from; everything a saved store needs to rebuild it.
struct AnalyzerConfig {
  // A Snowball algorithm libstemmer knows ("english", "german", ...), or "none"
  // for no stemming.
  std::string language = "english";
  // Words dropped from documents and queries, compared after normalisation.
  std::vector<std::string> stop_words;
  bool remove_diacritics = false;

  // The preset `'english'`: the English stop words below, diacritics removed.
  static AnalyzerConfig english();
  bool operator==(const AnalyzerConfig& o) const {
    return language == o.language && stop_words == o.stop_words && remove_diacritics == o.remove_diacritics;
  }
};

// The English stop words of the preset: articles, pronouns, auxiliary and
// modal verbs, prepositions, conjunctions and the commonest adverbs of degree
// and place.
extern const std::vector<std::string_view> ENGLISH_STOP_WORDS;

// The Snowball algorithms a store takes by name: those README documents, by
// their full names (no alias, no code), in alphabetical order.
std::vector<std::string> stemmer_languages();

// A thread's working state: its stemmer, buffers and a cache of words already
// analysed. Used by one thread at a time.
class AnalyzerScratch {
public:
  AnalyzerScratch(const AnalyzerScratch&) = delete;
  AnalyzerScratch& operator=(const AnalyzerScratch&) = delete;
  ~AnalyzerScratch();

private:
  friend class Analyzer;
  explicit AnalyzerScratch(sb_stemmer* stemmer) : stemmer_(stemmer) {}
  sb_stemmer* stemmer_;
  std::vector<int32_t> codepoints_;
  std::string word_;
  std::string long_term_;  // the term of a part too long to cache
  // Raw part -> term ("" for a stop word). Bounded: cleared when full.
  absl::flat_hash_map<std::string, std::string> cache_;
};

class Analyzer {
public:
  // Code points of a normalised word beyond which it is kept unstemmed: some
  // Snowball stemmers take time quadratic in a word's length (Lucene's
  // tokenizers stop at the same length).
  static constexpr size_t MAX_STEMMED_CHARACTERS = 255;

  // std::invalid_argument naming the problem for an unknown language.
  explicit Analyzer(AnalyzerConfig config);
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;
  ~Analyzer();

  const AnalyzerConfig& config() const { return config_; }

  std::unique_ptr<AnalyzerScratch> new_scratch() const;

  // A scratch from the analyzer's pool, which takes it back when released, so
  // that documents added one at a time keep their word cache.
  struct ScratchReturn {
    const Analyzer* analyzer = nullptr;
    void operator()(AnalyzerScratch* scratch) const;
  };
  using ScratchLease = std::unique_ptr<AnalyzerScratch, ScratchReturn>;
  ScratchLease lease_scratch() const;

  // Calls f(std::string_view term) for each term of text, in order; the view
  // is valid during the call only.
  template <class F>
  void for_each_term(std::string_view text, AnalyzerScratch& scratch, F&& f) const;

  // Appends the terms of text to out, with a scratch of the analyzer's own pool.
  void append_terms(std::string_view text, std::vector<std::string>& out) const;

  // One word normalised as the analyzer does before stop words and stemming,
  // into scratch's buffer.
  std::string_view normalise(std::string_view word, AnalyzerScratch& scratch) const;

private:
  // The term of one raw part, through the cache; "" when it is a stop word.
  std::string_view analyse_part(std::string_view part, AnalyzerScratch& scratch) const;
  void split_chunk(std::string_view chunk, AnalyzerScratch& scratch, void (*emit)(void*, std::string_view),
                   void* context) const;
  void scan(std::string_view text, AnalyzerScratch& scratch, void (*emit)(void*, std::string_view),
            void* context) const;

  AnalyzerConfig config_;
  int fold_options_;
  absl::flat_hash_set<std::string> stop_words_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<AnalyzerScratch>> pool_;
};

template <class F>
void Analyzer::for_each_term(std::string_view text, AnalyzerScratch& scratch, F&& f) const {
  scan(
      text, scratch,
      [](void* context, std::string_view term) { (*static_cast<std::remove_reference_t<F>*>(context))(term); },
      static_cast<void*>(&f));
}

}  // namespace hybridstore
