/*
 * Checks which terms an Analyzer makes of a text, and that a VectorStore built with one treats
 * documents and queries by the same rules. The tables compare joined terms with written-out
 * results; the larger tests compare two ways to the same answer, such as a reused scratch against
 * fresh ones, normalise against utf8proc, or a parallel load against a single thread. Analysis
 * needs a scratch from new_scratch, which carries state from one call to the next. A store filled
 * document by document is finalized before it is queried.
 */
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/loader.h"
#include "test_util.h"
#include "text/analyzer.h"
#include "utf8proc.h"

using namespace hybridstore;

namespace {

// Joins the terms with | in the order the analyzer emits them, using a new scratch for each call.
// Each term is copied inside the callback, so no view is kept after it returns. A text without
// terms gives "".
std::string terms_of(const Analyzer& analyzer, const std::string& text) {
  auto scratch = analyzer.new_scratch();
  std::string out;
  analyzer.for_each_term(text, *scratch, [&](std::string_view t) {
    if (!out.empty()) out += "|";
    out += t;
  });
  return out;
}

// Only the language and the stop words are set. Diacritics are not removed by default, as
// DiacriticsStayUnlessRemoved shows, so where the table expects "haus" for "Häuser" it is the
// German stemmer that drops the umlaut.
AnalyzerConfig german() {
  AnalyzerConfig c;
  c.language = "german";
  c.stop_words = {"der", "die", "das", "und", "Über"};
  return c;
}

// One row of a table. Empty terms mean that the whole text must vanish, through separators or stop
// words.
struct Case {
  std::string text;
  std::string terms;  // joined with |
};

}  // namespace

class EnglishTable : public testing::TestWithParam<Case> {};

// The text is printed on failure because the cases have no names of their own, only numbers.
TEST_P(EnglishTable, Terms) {
  const Analyzer analyzer(AnalyzerConfig::english());
  EXPECT_EQ(terms_of(analyzer, GetParam().text), GetParam().terms) << GetParam().text;
}

// Expected terms are stems, so they need not be words: "boundary-layer-control" splits at its
// hyphens and "boundary" becomes "boundari". A word may also be missing because it is a stop word:
// "a,b" splits at the comma, which has no digits around it, and then "a" is dropped, leaving "b".
// Folding turns the final sigma of "ΣΊΣΥΦΟΣ" into σ like the others.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnglishTable,
    testing::Values(
        // Word parts: hyphens and slashes split, joiners at the ends go.
        Case{"sonic-boom", "sonic|boom"}, Case{"sonic boom", "sonic|boom"},
        Case{"boundary-layer-control effect", "boundari|layer|control|effect"}, Case{"networks..", "network"},
        Case{"/slip", "slip"}, Case{"flow/", "flow"}, Case{"resource-", "resourc"},
        Case{"input/output", "input|output"}, Case{"wait...see", "wait|see"}, Case{"--- ... // &&", ""},
        // Possessives and apostrophes, straight or curly.
        Case{"map's", "map"}, Case{"dogs' toys", "dog|toy"}, Case{"John’s book", "john|book"}, Case{"‘quoted’", "quot"},
        Case{"don't", "don't"},
        // Stop words go from documents and queries alike, whatever their case.
        Case{"The cat and THE dog.", "cat|dog"}, Case{"What is it?", ""},
        // Inner periods, commas between digits and ampersands stay.
        Case{"The U.S.A. and e.g. 1.5", "u.s.a|e.g|1.5"}, Case{"1,000 items, 2,000 more", "1,000|item|2,000"},
        Case{"a,b", "b"}, Case{"AT&T R&D", "at&t|r&d"},
        // Unicode: case folding, NFKC, diacritics, ignorable characters, dashes.
        Case{"café CAFÉ Cafe", "cafe|cafe|cafe"}, Case{"MÜLLER Müller", "muller|muller"},
        Case{"naïve résumé", "naiv|resum"}, Case{"Ｆｕｌｌｗｉｄｔｈ", "fullwidth"}, Case{"ﬁnancial", "financi"},
        Case{"co\u00adoperation", "cooper"}, Case{"e\u0301te\u0301", "ete"}, Case{"Mach–Zehnder", "mach|zehnder"},
        Case{"«Straße»", "strass"}, Case{"ΣΊΣΥΦΟΣ", "σισυφοσ"}, Case{"price: 5€!", "price|5"},
        Case{"snake_case", "snake_cas"}));

class GermanTable : public testing::TestWithParam<Case> {};

TEST_P(GermanTable, Terms) {
  const Analyzer analyzer(german());
  EXPECT_EQ(terms_of(analyzer, GetParam().text), GetParam().terms) << GetParam().text;
}

// Folding comes before stemming: "Straße" and "STRASSE" both become "strasse" and then "strass".
// Compounds are split only at the hyphen, so "Dampfschifffahrt" stays one term.
INSTANTIATE_TEST_SUITE_P(Cases, GermanTable,
                         testing::Values(Case{"Die Häuser und die Gärten", "haus|gart"},
                                         Case{"MÜLLER Müller müller", "mull|mull|mull"},
                                         Case{"Straße STRASSE", "strass|strass"},
                                         Case{"über Über ÜBER", ""},  // a stop word given capitalised
                                         Case{"Donau-Dampfschifffahrt", "donau|dampfschifffahrt"},
                                         Case{"Käse", "kas"}));

TEST(Analyzer, DiacriticsStayUnlessRemoved) {
  AnalyzerConfig keep;
  // Without a stemmer the final e of "crème" stays, and the flag is the one difference between the
  // two analyzers.
  keep.language = "none";
  AnalyzerConfig strip = keep;
  strip.remove_diacritics = true;
  EXPECT_EQ(terms_of(Analyzer(keep), "Café Crème"), "café|crème");
  EXPECT_EQ(terms_of(Analyzer(strip), "Café Crème"), "cafe|creme");
}

TEST(Analyzer, EveryStemmerLanguageLoadsAndUnknownOnesAreRefused) {
  const auto languages = stemmer_languages();
  // A lower bound, so more languages do not break the test, while an empty list cannot let the
  // loop below pass without checking anything.
  EXPECT_GE(languages.size(), 25u);
  for (const std::string& l : languages) {
    AnalyzerConfig c;
    c.language = l;
    // The braces matter: Analyzer(c) as a statement would declare a variable named c instead of
    // constructing from the config.
    EXPECT_NO_THROW(Analyzer{c}) << l;
  }
  AnalyzerConfig bad;
  bad.language = "klingon";
  // Caught by hand because the message is checked too: it must name the refused language and list
  // the accepted ones, of which "german" stands as a sample.
  try {
    Analyzer a(bad);
    FAIL() << "klingon accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("klingon"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("german"), std::string::npos);
  }
  bad.language = "English";  // the names are lower case
  EXPECT_THROW(Analyzer{bad}, std::invalid_argument);
  // libstemmer's aliases, and names that a C string would cut at a NUL, are refused too.
  for (const std::string name : {std::string("en"), std::string("de"), std::string("eng"), std::string("dutch_porter"),
                                 std::string("english\0x", 9), std::string("none\0", 5)}) {
    bad.language = name;
    EXPECT_THROW(Analyzer{bad}, std::invalid_argument) << name;
  }
  // The length 9 counts seven letters, the NUL and the x. Without it the string would end at the
  // NUL and be the valid name "english".
  bad.language = std::string("english\0x", 9);
  try {
    Analyzer a(bad);
    FAIL() << "a name holding NUL accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'english\\u0000x'"), std::string::npos) << e.what();
  }
}

TEST(Analyzer, CachedAndFreshScratchesGiveTheSameTerms) {
  // The word cache is cleared when full: many distinct words pass through it.
  const Analyzer analyzer(AnalyzerConfig::english());
  // The fixed seed gives the same text on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Chance joins these into words, such as "Run" and "ning" into "Running", with joiners,
  // possessives and non-ASCII letters at their edges. The last piece is an em dash in UTF-8.
  const char* pieces[] = {"Run", "ning", "-", "’s", "é", ".", "..", "/", " ", ",", "1", "ß", "\xe2\x80\x94"};
  std::string text;
  for (int i = 0; i < 300000; ++i) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
  auto reused = analyzer.new_scratch();
  std::string first, second;
  analyzer.for_each_term(text, *reused, [&](std::string_view t) { (first += t) += '|'; });
  // The second pass starts with whatever the first left in the scratch, so a stale or damaged
  // cache entry would show as a difference.
  analyzer.for_each_term(text, *reused, [&](std::string_view t) { (second += t) += '|'; });
  EXPECT_EQ(first, second);
  // Word by word, each with a fresh scratch.
  std::string separate;
  size_t start = 0;
  // The index runs one past the last byte so that the end of the text closes the last word as a
  // space would. Cutting at spaces loses nothing, as no term spans one; two spaces in a row give
  // an empty piece and no terms.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      auto fresh = analyzer.new_scratch();
      analyzer.for_each_term(std::string_view(text).substr(start, i - start), *fresh,
                             [&](std::string_view t) { (separate += t) += '|'; });
      start = i + 1;
    }
  }
  EXPECT_EQ(first, separate);
}

// The literal holding abc and def is written in two parts because a hex escape takes as many hex
// digits as follow: "\xfedef" would be read as one escape.
TEST(Analyzer, HostileInputIsSafe) {
  const Analyzer analyzer(AnalyzerConfig::english());
  EXPECT_EQ(terms_of(analyzer, std::string(1000000, '.')), "");
  EXPECT_EQ(terms_of(analyzer, std::string(1000000, '-')), "");
  EXPECT_EQ(terms_of(analyzer, std::string(200000, 'a')), std::string(200000, 'a'));
  // Bytes that are no UTF-8: separators, the words around them kept.
  EXPECT_EQ(terms_of(analyzer, "abc\xff\xfe"
                               "def \xc3"),
            "abc|def");
  // The length 3 keeps the NUL in the string, where it separates words like any other separator.
  EXPECT_EQ(terms_of(analyzer, std::string("x\0y", 3)), "x|y");
  // A character whose compatibility form is 18 code points: the buffer must grow.
  std::string ligatures;
  for (int i = 0; i < 500; ++i) ligatures += "\xef\xb7\xba";
  // Each character is 3 bytes and becomes 33: 15 Arabic letters of two bytes and 3 spaces. The
  // exact size also shows that all 500 make a single term, since a second one would add a |.
  EXPECT_EQ(terms_of(analyzer, ligatures).size(), 500 * 33u);
}

TEST(Analyzer, NormalisingMatchesUtf8procWhateverTheMarks) {
  // Words of letters, marks of several combining classes in any order,
  // Hangul, compatibility forms and ignorable characters, against the
  // library's own normalisation with the same options.
  const char32_t pool[] = {U'a',      U'Z',      U'\u00e9', U'\u0301', U'\u0323', U'\u0327', U'\u031b', U'\u05b0',
                           U'\u0345', U'\u0300', U'\u1100', U'\u1161', U'\u11a8', U'\uac00', U'\ufb01', U'\uff26',
                           U'\u2460', U'\u00ad', U'\u200b', U'\u2019', U'\u03a3', U'\u0bbe', U'\u0bc6', U'\u1e0b'};
  // Appends c as UTF-8 in one to three bytes, enough for this pool, which has nothing above
  // U+FFFF. For U+00E9 the bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  auto utf8 = [](char32_t c, std::string& out) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  // utf8proc leaves the curly apostrophe alone, so the reference must map it to the straight one
  // itself, as the analyzer does.
  auto fold = [](utf8proc_int32_t cp, void*) -> utf8proc_int32_t { return cp == 0x2019 ? '\'' : cp; };
  for (const bool strip : {false, true}) {
    AnalyzerConfig config;
    config.language = "none";
    config.remove_diacritics = strip;
    const Analyzer analyzer(config);
    auto scratch = analyzer.new_scratch();
    const auto options =
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD |
                                       UTF8PROC_IGNORE | (strip ? UTF8PROC_STRIPMARK : 0));
    // Each setting has its own seed, so the two rounds try different words.
    std::mt19937 rng(strip ? 11 : 12);
    for (int trial = 0; trial < 3000; ++trial) {
      std::string word;
      // The first 2900 words have 1 to 12 characters, the last 100 up to 3000, which brings long
      // runs of marks to be put in order.
      const size_t length = 1 + rng() % (trial < 2900 ? 12 : 3000);
      for (size_t i = 0; i < length; ++i) utf8(pool[rng() % (sizeof pool / sizeof *pool)], word);
      utf8proc_uint8_t* expected = nullptr;
      const utf8proc_ssize_t n =
          utf8proc_map_custom(reinterpret_cast<const utf8proc_uint8_t*>(word.data()),
                              static_cast<utf8proc_ssize_t>(word.size()), &expected, options, fold, nullptr);
      // A negative result is an error code. It must be ruled out before the cast below, which
      // would turn it into a huge length.
      ASSERT_GE(n, 0);
      const std::string want(reinterpret_cast<char*>(expected), static_cast<size_t>(n));
      // utf8proc allocates the result with malloc and leaves it to the caller, so it is freed once
      // want holds a copy.
      std::free(expected);
      // The scratch is shared by all trials of a round, so remains of a long word would spoil a
      // later one. The assertion stops at the first mismatch.
      ASSERT_EQ(std::string(analyzer.normalise(word, *scratch)), want) << "trial " << trial;
    }
  }
}

TEST(Analyzer, WordsLongerThanTheLimitAreNotStemmed) {
  const size_t limit = Analyzer::MAX_STEMMED_CHARACTERS;
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // A word is built as prefix_character repeated, then ending. An empty stemmed_ending means that
  // the end of the stem is not compared.
  struct LongCase {
    const char* language;
    std::string ending;
    std::string stemmed_ending;
    std::string prefix_character;
  };
  // Characters, not bytes: "é" and "ா" count one each.
  const LongCase cases[] = {{"english", "ings", "", "a"},
                            {"spanish", "canciones", "cancion", "\xc3\xa9"},
                            {"german", "g\xc3\xa4rten", "gart", "\xc3\xa4"},
                            {"tamil", "\xe0\xae\xaa\xe0\xaf\x81", "", "\xe0\xae\xbe"}};
  for (const LongCase& c : cases) {
    AnalyzerConfig config;
    config.language = c.language;
    const Analyzer analyzer(config);
    // Counts the bytes that do not continue a UTF-8 character, those not of the form 10xxxxxx:
    // "gärten" has 7 bytes but 6 characters.
    const size_t ending_characters = [&] {
      size_t n = 0;
      for (char b : c.ending) n += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
      return n;
    }();
    // Exactly limit characters: for "gärten", limit - 6 times "ä" and then the ending. The ending
    // must be shorter than the limit, or the unsigned subtraction would wrap.
    const std::string at_limit = repeat(c.prefix_character, limit - ending_characters) + c.ending;
    const std::string over = c.prefix_character + at_limit;
    // At the limit the stemmer runs (the ending changes, or at least the term
    // equals what the stemmer makes of it); one character more, the word stays.
    auto scratch = analyzer.new_scratch();
    // Copied into a string because the same scratch is used again below. The term is compared with
    // the normalised word, not with the input, since normalising may change a word that is not
    // stemmed.
    const std::string normalised_over(analyzer.normalise(over, *scratch));
    EXPECT_EQ(terms_of(analyzer, over), normalised_over) << c.language;
    const std::string stemmed = terms_of(analyzer, at_limit);
    const std::string normalised_at(analyzer.normalise(at_limit, *scratch));
    if (std::string(c.language) != "tamil") EXPECT_NE(stemmed, normalised_at) << c.language;
    if (!c.stemmed_ending.empty()) {
      // Only the end is compared, because a stemmer may change the prefix too: the German one
      // turns "ä" into "a".
      EXPECT_EQ(stemmed.substr(stemmed.size() - c.stemmed_ending.size()), c.stemmed_ending) << c.language;
    }
  }
}

TEST(AnalyzedStore, QueriesAndDocumentsAreAnalysedAlike) {
  VectorStore store(1, 100, 1, VectorScan::FLOAT32, true, std::make_shared<const Analyzer>(AnalyzerConfig::english()));
  const char* texts[] = {"Sonic-boom networks.. near the map's edge", "Café MÜLLER", "boundary-layer control"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add_json(store, doc_json(std::to_string(i), texts[i], "1")), SUCCESS);
  store.finalize();
  EXPECT_EQ(store.doc_length(0), 6u);  // the stop word "the" is not counted
  // The position of the best hit, or -1 when nothing matches. Documents are numbered in the order
  // they were added, so the result is an index into texts.
  auto top = [&](const std::string& q) {
    const auto hits = store.search_bm25(store.query_terms(q), 3);
    return hits.empty() ? -1 : static_cast<int>(hits[0].first);
  };
  EXPECT_EQ(top("sonic boom network"), 0);
  // "Maps" is stemmed and "map's" loses its possessive, so both meet at "map".
  EXPECT_EQ(top("Maps"), 0);
  EXPECT_EQ(top("cafe muller"), 1);
  EXPECT_EQ(top("Boundary layers"), 2);
  // A query of stop words alone has no terms left and finds nothing.
  EXPECT_EQ(top("the"), -1);
  // A list of terms is analysed word by word.
  EXPECT_EQ(store.query_terms(std::vector<std::string>{"Networks", "the", "sonic-boom"}),
            (std::vector<std::string>{"network", "sonic", "boom"}));
  // Every query term is one of the index's terms.
  for (const char* text : texts)
    for (const std::string& term : store.query_terms(text)) EXPECT_GT(store.doc_freq(term), 0) << term;
  // No BM25 parameters were passed, so a store with an analyzer must take its defaults from
  // ANALYZER_BM25.
  EXPECT_EQ(store.get_delta(), VectorStore::ANALYZER_BM25.delta);
  EXPECT_EQ(store.get_k1(), VectorStore::ANALYZER_BM25.k1);
  ASSERT_NE(store.analyzer(), nullptr);
  EXPECT_EQ(store.analyzer()->config(), AnalyzerConfig::english());
}

// Here the stop word counts towards the length, and hyphen and possessive stay: "the",
// "sonic-boom" and "map's" make 3. Lower case still applies.
TEST(AnalyzedStore, WithoutAnalyzerTheDefaultRulesStay) {
  VectorStore store(1, 10, 1);
  ASSERT_EQ(add_json(store, doc_json("a", "The sonic-boom map's", "1")), SUCCESS);
  store.finalize();
  EXPECT_EQ(store.analyzer(), nullptr);
  EXPECT_EQ(store.doc_length(0), 3u);
  EXPECT_EQ(store.query_terms("The sonic-boom"), (std::vector<std::string>{"the", "sonic-boom"}));
  EXPECT_EQ(store.doc_freq("sonic-boom"), 1);
  EXPECT_EQ(store.doc_freq("map's"), 1);
  EXPECT_EQ(store.get_delta(), 1.0);
}

TEST(AnalyzedStore, ParallelLoadAndConcurrentQueriesMatchOneThread) {
  // A directory loaded by parser threads, each with its own scratch, against
  // the same documents added on one thread; queries from many threads share
  // the analyzer's pool of scratches.
  const auto analyzer = std::make_shared<const Analyzer>(AnalyzerConfig::english());
  const char* words[] = {"Sonic-boom", "flows", "café", "MÜLLER's", "the", "layers..", "/slip", "résumé", "Straße"};
  std::mt19937 rng(11);
  TempDir dir;
  std::vector<std::string> texts;
  for (int f = 0; f < 8; ++f) {
    std::string json = "[";
    for (int d = 0; d < 250; ++d) {
      std::string text;
      // About one join in five is a hyphen, which must split like a space. The two random numbers
      // may be drawn in either order, but both stores get the text kept in texts.
      for (int w = 0; w < 12; ++w) text += std::string(words[rng() % 9]) + (rng() % 5 ? " " : "-");
      texts.push_back(text);
      // The text is already in texts, so ids start at 1; the single-threaded store below uses i +
      // 1 to match.
      json += (d ? "," : "") + doc_json(std::to_string(texts.size()), text, "1");
    }
    dir.file("part-" + std::to_string(f) + ".json", json + "]");
  }
  VectorStore loaded(1, 10000, 4, VectorScan::FLOAT32, true, analyzer);
  ASSERT_TRUE(VectorStoreLoader::loadDirectory(&loaded, dir.path.string()));
  VectorStore single(1, 10000, 1, VectorScan::FLOAT32, true, analyzer);
  for (size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(add_json(single, doc_json(std::to_string(i + 1), texts[i], "1")), SUCCESS);
  single.finalize();
  ASSERT_EQ(loaded.size(), single.size());
  EXPECT_EQ(loaded.term_count(), single.term_count());
  // Compared exactly: the order in which the threads deliver documents must not change the
  // average.
  EXPECT_EQ(loaded.avg_doc_length(), single.avg_doc_length());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Adding t gives the threads different first words at the same step. As 7 and 9 share no
        // factor, the second word also runs through all nine.
        const std::string query = std::string(words[(t + i) % 9]) + " " + words[(i * 7) % 9];
        const auto terms = loaded.query_terms(query);
        if (terms != single.query_terms(query)) ++mismatches;
        for (const std::string& term : terms)
          if (loaded.doc_freq(term) != single.doc_freq(term)) ++mismatches;
      }
    });
  }
  // All threads must finish before the count is read and before the stores they use are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}
