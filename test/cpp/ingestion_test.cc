/*
 * Checks what a VectorStore keeps when JSON documents are added to it and what its keyword index
 * then holds. A table-driven test feeds refused documents to a store with one seed document and
 * compares the code, the stderr text and the store's state. Other tests read accepted documents
 * back by slot, numbered in the order of the adds. expect_index_consistent recounts the terms from
 * the stored texts and compares them with the postings, after a small mixed set and after eight
 * threads have added to one store.
 */
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"
#include "tokenizer.h"

using namespace hybridstore;

namespace {

struct FailureCase {
  const char* name;
  std::string json;
  ErrorCode code;
  // Compared for equality with all that was captured on stderr, so a message includes its final
  // newline and an empty string demands that nothing is printed.
  std::string line;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. It makes a failing row show its name; the table is instantiated without a name
// generator, so its tests are otherwise only numbered.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// A document's term counts, as the index should hold them.
std::map<std::string, uint32_t> term_counts(std::string_view text) {
  std::map<std::string, uint32_t> counts;
  // Each token arrives as a read-only view, so it is copied before being lowercased in place. "The
  // cat and THE dog." yields and:1, cat:1, dog:1, the:2, since both spellings fall on one key.
  SimpleTokenizer::for_each_token(text, [&](std::string_view token) {
    std::string term(token);
    SimpleTokenizer::to_lower_ascii(term);
    ++counts[term];
  });
  return counts;
}

// Checks the index against the documents themselves: every posting names a
// document holding the term that often, and every such document is listed once.
void expect_index_consistent(const VectorStore& store) {
  size_t tokens = 0;
  // The expected postings: term, then slot, then count. Comparing maps ignores the order in which
  // the store lists a term's postings.
  std::map<std::string, std::map<size_t, uint32_t>> holders;
  for (size_t i = 0; i < store.size(); ++i) {
    size_t length = 0;
    for (const auto& [term, tf] : term_counts(store.get_entry(i).text)) {
      holders[term][i] = tf;
      length += tf;
    }
    ASSERT_EQ(store.doc_length(i), length) << "slot " << i;
    tokens += length;
  }
  // The loop below visits only terms found in documents; this count is what exposes a term the
  // index holds with no document behind it.
  EXPECT_EQ(store.term_count(), holders.size());
  for (const auto& [term, slots] : holders) {
    ASSERT_EQ(store.doc_freq(term), static_cast<int>(slots.size())) << term;
    const std::vector<Posting>* list = store.postings(term);
    ASSERT_NE(list, nullptr) << term;
    std::map<size_t, uint32_t> listed;
    for (const Posting& p : *list) listed[p.slot] = p.tf;
    ASSERT_EQ(listed, slots) << term;
    // The map above keeps one entry per slot, so a slot listed twice with the same count would
    // pass that comparison; the length of the list gives it away.
    ASSERT_EQ(list->size(), slots.size()) << term;
  }
  // An empty store is skipped because 0.0 / 0.0 is NaN, which equals nothing.
  if (store.size() > 0) EXPECT_DOUBLE_EQ(store.avg_doc_length(), double(tokens) / double(store.size()));
}

}  // namespace

class AddDocumentFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(AddDocumentFailures, ReturnsItsCodeAndLineAndChangesNothing) {
  const FailureCase& c = GetParam();
  VectorStore store(3);
  ASSERT_EQ(add_json(store, doc_json("seed", "seed words", "1,2,3")), SUCCESS);
  const size_t terms = store.term_count();
  ErrorCode code = SUCCESS;
  const std::string err = stderr_of([&] { code = add_json(store, c.json); });
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(err, c.line);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.term_count(), terms);
  EXPECT_EQ(store.avg_doc_length(), 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddDocumentFailures,
    testing::Values(
        FailureCase{"no_id", R"({"text":"t","metadata":{"embedding":[1,2,3]}})", JSON_NO_SUCH_FIELD,
                    "Missing required field 'id'\n"},
        FailureCase{"id_not_string", R"({"id":5,"text":"t","metadata":{"embedding":[1,2,3]}})", JSON_INCORRECT_TYPE,
                    ""},
        FailureCase{"bad_escape", R"({"id":"a\x","text":"t","metadata":{"embedding":[1,2,3]}})", JSON_STRING_ERROR, ""},
        FailureCase{"neither_text_nor_content", R"({"id":"a","body":"t","metadata":{"embedding":[1,2,3]}})",
                    JSON_NO_SUCH_FIELD, "Missing required field 'text' or 'content'\n"},
        FailureCase{"extra_member_not_json", R"({"id":"a","text":"t","extra":tru,"metadata":{"embedding":[1,2,3]}})",
                    JSON_T_ATOM_ERROR, ""},
        FailureCase{"extra_member_missing", R"({"id":"a","text":"t","extra": ,"metadata":{"embedding":[1,2,3]}})",
                    JSON_TAPE_ERROR, ""},
        FailureCase{"repeated_id", R"({"id":"a","text":"t","id":"b","metadata":{"embedding":[1,2,3]}})",
                    JSON_PARSING_ERROR, "Repeated member 'id'\n"},
        FailureCase{"repeated_escaped_text",
                    R"({"id":"a","text":"t","te\u0078t":"u","metadata":{"embedding":[1,2,3]}})", JSON_PARSING_ERROR,
                    "Repeated member 'te\\u0078t'\n"},
        FailureCase{"repeated_metadata", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,3]},"metadata":{}})",
                    JSON_PARSING_ERROR, "Repeated member 'metadata'\n"},
        FailureCase{"repeated_in_metadata", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,3],"tag":1,"tag":2}})",
                    JSON_PARSING_ERROR, "Repeated member 'tag' inside 'metadata'\n"},
        FailureCase{"repeated_embedding",
                    R"({"id":"a","text":"t","metadata":{"embedding":[1,2,3],"embedding":[3,2,1]}})", JSON_PARSING_ERROR,
                    "Repeated member 'embedding' inside 'metadata'\n"},
        FailureCase{"text_not_string", R"({"id":"a","text":[1],"metadata":{"embedding":[1,2,3]}})", JSON_INCORRECT_TYPE,
                    ""},
        FailureCase{"no_metadata", R"({"id":"a","text":"t"})", JSON_NO_SUCH_FIELD,
                    "Missing required field 'metadata'\n"},
        FailureCase{"metadata_not_object", R"({"id":"a","text":"t","metadata":[1,2,3]})", JSON_INCORRECT_TYPE, ""},
        FailureCase{"embedding_outside", R"({"id":"a","text":"t","metadata":{},"embedding":[1,2,3]})",
                    JSON_NO_SUCH_FIELD, "Missing required field 'embedding' inside 'metadata'\n"},
        FailureCase{"embedding_not_array", R"({"id":"a","text":"t","metadata":{"embedding":{"x":1}}})",
                    JSON_INCORRECT_TYPE, ""},
        FailureCase{"too_many", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,3,4]}})",
                    EMBEDDING_DIMENSION_MISMATCH, "Too many embedding values: expected 3, got at least 4\n"},
        FailureCase{"too_few", R"({"id":"a","text":"t","metadata":{"embedding":[1,2]}})", EMBEDDING_DIMENSION_MISMATCH,
                    "Wrong embedding dimension: expected 3, got 2\n"},
        FailureCase{"empty_embedding", R"({"id":"a","text":"t","metadata":{"embedding":[]}})",
                    EMBEDDING_DIMENSION_MISMATCH, "Wrong embedding dimension: expected 3, got 0\n"},
        FailureCase{"string_after_three", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,3,"x"]}})",
                    JSON_INCORRECT_TYPE, ""},
        FailureCase{"bad_number", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,1.5e]}})", JSON_NUMBER_ERROR,
                    ""},
        FailureCase{"beyond_float_range", R"({"id":"a","text":"t","metadata":{"embedding":[1,1e39,3]}})",
                    JSON_NUMBER_OUT_OF_RANGE, "Embedding value 1 is outside the range of a 32-bit float\n"},
        FailureCase{"beyond_float_range_negative", R"({"id":"a","text":"t","metadata":{"embedding":[-3.5e38,2,3]}})",
                    JSON_NUMBER_OUT_OF_RANGE, "Embedding value 0 is outside the range of a 32-bit float\n"},
        FailureCase{"nan_word", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,nan]}})", JSON_INCORRECT_TYPE, ""},
        FailureCase{"root_array", R"([{"id":"a","text":"t","metadata":{"embedding":[1,2,3]}}])", JSON_INCORRECT_TYPE,
                    ""}));

// Each document's text is its "text", else its "content", whatever the
// documents before it carried (the first document used to decide for all).
TEST(AddDocument, TextIsTextElseContentForEachDocument) {
  VectorStore store(1);
  ErrorCode code;
  EXPECT_EQ(stderr_of([&] { code = add_json(store, R"({"id":"a","metadata":{"embedding":[1]}})"); }),
            "Missing required field 'text' or 'content'\n");
  EXPECT_EQ(code, JSON_NO_SUCH_FIELD);
  EXPECT_EQ(stderr_of([&] { add_json(store, R"({"id":"a","content":"c"})"); }), "Missing required field 'metadata'\n");
  EXPECT_EQ(add_json(store, R"({"id":"b","text":"t","metadata":{"embedding":[1]}})"), SUCCESS);
  EXPECT_EQ(add_json(store, R"({"id":"c","content":"kept","metadata":{"embedding":[1]}})"), SUCCESS);
  EXPECT_EQ(add_json(store, R"({"content":"c","id":"d","text":"t","metadata":{"embedding":[1]}})"), SUCCESS);
  // Here "text" comes last, after "content" and the metadata, and must still win, so the choice
  // can't be settled at the first of the two names met.
  EXPECT_EQ(add_json(store, R"({"id":"e","content":"c2","metadata":{"embedding":[1]},"text":"t2"})"), SUCCESS);
  EXPECT_EQ(stderr_of([&] { code = add_json(store, R"({"id":"f","metadata":{"embedding":[1]}})"); }),
            "Missing required field 'text' or 'content'\n");
  ASSERT_EQ(store.size(), 4u);
  EXPECT_EQ(store.get_entry(0).text, "t");
  EXPECT_EQ(store.get_entry(1).text, "kept");
  EXPECT_EQ(store.get_entry(2).text, "t");
  EXPECT_EQ(store.get_entry(3).text, "t2");
}

TEST(AddDocument, StoresValuesAndRawMetadata) {
  VectorStore store(3);
  ASSERT_EQ(
      add_json(store,
               R"({"id":"caf\u00e9","text":"a \"q\"\\","metadata":{"embedding":[1,2.5,-3e-2],"note":"\u00e9"} })"),
      SUCCESS);
  const DocumentEntry& e = store.get_entry(0);
  EXPECT_EQ(e.id, "caf\xc3\xa9");
  EXPECT_EQ(e.text, "a \"q\"\\");
  // The raw slice runs up to the next token, so the space between the two closing braces belongs
  // to it. In the second document a comma follows directly and nothing is added.
  EXPECT_EQ(e.metadata_json, R"({"embedding":[1,2.5,-3e-2],"note":"\u00e9"} )");
  EXPECT_EQ(e.embedding[0], 1.0f);
  EXPECT_EQ(e.embedding[1], 2.5f);
  EXPECT_EQ(e.embedding[2], -0.03f);
  ASSERT_EQ(add_json(store, R"({"metadata":{"embedding":[1,2,3]},"id":"b","text":"t"})"), SUCCESS);
  EXPECT_EQ(store.get_entry(1).metadata_json, R"({"embedding":[1,2,3]})");
}

TEST(AddDocument, DuplicateIdsGetTwoSlots) {
  VectorStore store(1);
  ASSERT_EQ(add_json(store, doc_json("same", "x", "1")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("same", "x", "1")), SUCCESS);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.doc_freq("x"), 2);
}

TEST(AddDocument, FinalizedStoreRefusesEvenMalformedDocuments) {
  VectorStore store(1);
  store.finalize();
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(add_json(store, R"({"nothing":1})"), STORE_ALREADY_FINALIZED); }), "");
}

// A row of 4294967295 four-byte floats takes almost 16 GiB. Sizing a buffer from the dimension up
// front could fail on memory, whereas counting the two values given leads to the mismatch expected
// here.
TEST(AddDocument, HugeDimensionIsRefusedWithoutReservingItsMemory) {
  VectorStore store(4294967295u);
  ErrorCode code;
  const std::string err = stderr_of([&] { code = add_json(store, doc_json("a", "t", "1,2")); });
  EXPECT_EQ(code, EMBEDDING_DIMENSION_MISMATCH);
  EXPECT_EQ(err, "Wrong embedding dimension: expected 4294967295, got 2\n");
}

TEST(AddDocument, ValuesAtTheEdgeOfTheFloatRangeAreKept) {
  VectorStore store(3);
  ASSERT_EQ(add_json(store, doc_json("a", "t", "3.4028234e38,-3.4028235e38,1e-50")), SUCCESS);
  EXPECT_EQ(store.embedding_row(0)[0], std::numeric_limits<float>::max());
  EXPECT_EQ(store.embedding_row(0)[1], -std::numeric_limits<float>::max());
  EXPECT_EQ(store.embedding_row(0)[2], 0.0f);
}

// The text alone is as long as a whole block, so id, text and metadata together exceed one. The
// zero term count shows that the refused text did not reach the index either.
TEST(AddDocument, DocumentLargerThanAnArenaBlockIsRefused) {
  VectorStore store(1);
  const std::string big(ArenaAllocator::BLOCK_SIZE, 'a');
  EXPECT_EQ(add_json(store, doc_json("big", big, "1")), MEMORY_ALLOCATION_FAILED);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.term_count(), 0u);
}

TEST(KeywordIndex, CountsTermsOncePerDocument) {
  VectorStore store(1);
  ASSERT_EQ(add_json(store, doc_json("a", "The cat and THE dog.", "1")), SUCCESS);
  EXPECT_EQ(store.doc_length(0), 5u);
  auto tf = [&store](const char* term, size_t slot) -> uint32_t {
    const std::vector<Posting>* list = store.postings(term);
    if (list == nullptr) return 0;
    for (const Posting& p : *list)
      if (p.slot == slot) return p.tf;
    return 0;
  };
  EXPECT_EQ(tf("the", 0), 2u);
  EXPECT_EQ(tf("dog", 0), 1u);
  EXPECT_EQ(store.term_count(), 4u);
  EXPECT_EQ(store.doc_freq("the"), 1);
  EXPECT_EQ(store.doc_freq("."), 0);
  ASSERT_EQ(add_json(store, doc_json("b", "Hello, hello!", "1")), SUCCESS);
  EXPECT_EQ(tf("hello", 1), 2u);
  EXPECT_EQ(store.doc_length(1), 2u);
  const size_t terms = store.term_count();
  // A blank text is accepted as a document of length 0: it adds no term but still counts in the
  // average, (5 + 2 + 0 + 1) / 4 = 2.
  ASSERT_EQ(add_json(store, doc_json("c", "  ", "1")), SUCCESS);
  EXPECT_EQ(store.doc_length(2), 0u);
  EXPECT_EQ(store.term_count(), terms);
  // The doubled backslash leaves a JSON escape for the parser, which turns it into the bytes c3 a9
  // inside a single token. Looking up "\xc3" shows that the token isn't split between them.
  ASSERT_EQ(add_json(store, doc_json("d", "Caf\\u00e9 ... !", "1")), SUCCESS);
  EXPECT_EQ(store.doc_length(3), 1u);
  EXPECT_EQ(store.doc_freq("caf\xc3\xa9"), 1);
  EXPECT_EQ(store.doc_freq("\xc3"), 0);
  EXPECT_EQ(store.doc_freq(","), 0);
  EXPECT_EQ(store.doc_freq("!"), 0);
  expect_index_consistent(store);
  EXPECT_DOUBLE_EQ(store.avg_doc_length(), (5 + 2 + 0 + 1) / 4.0);
}

TEST(KeywordIndex, ConcurrentAddsStoreEveryDocumentOnce) {
  VectorStore store(4);
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 10000;
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop changes it while the thread runs. Each thread has
    // its own parser, since a simdjson parser holds the state of the document being read.
    threads.emplace_back([&, t] {
      simdjson::ondemand::parser parser;
      for (int i = 0; i < PER_THREAD; ++i) {
        // The two word picks sometimes coincide, which gives counts above 1: t = 2 with i = 1
        // picks index 3 twice, "delta delta w1".
        std::string text = words[(t + i) % 8] + " " + words[(i * 3) % 8] + " w" + std::to_string(i % 97);
        const std::string json = doc_json(std::to_string(t) + ":" + std::to_string(i), text, "1,2,3,4");
        // simdjson may read past the end of the text and On-Demand parses as fields are accessed,
        // so the padded copy has to outlive add_document.
        simdjson::padded_string padded(json);
        simdjson::ondemand::document doc;
        if (parser.iterate(padded).get(doc) || store.add_document(doc) != SUCCESS) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(store.size(), size_t(THREADS * PER_THREAD));
  std::set<std::string_view> ids;
  for (size_t i = 0; i < store.size(); ++i) ids.insert(store.get_entry(i).id);
  EXPECT_EQ(ids.size(), store.size());
  expect_index_consistent(store);
}

TEST(AddDocument, StoreOfDimensionZeroTakesEmptyStrings) {
  // Found by fuzzing: no floats and empty strings meant copies from null pointers.
  VectorStore store(0);
  ASSERT_EQ(add_json(store, doc_json("", "", "")), SUCCESS);
  const DocumentEntry& e = store.get_entry(0);
  EXPECT_EQ(e.id, "");
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(e.metadata_json, R"({"embedding":[]})");
}
