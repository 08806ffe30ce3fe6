// The store itself: its states, finalize's scaling, row and string layout, capacity, memory, matched terms and stats.
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/thread_pool.h"
#include "test_util.h"

using namespace hybridstore;

TEST(Store, NewStoreIsOpenAndEmpty) {
  VectorStore store(4);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.is_finalized());
  EXPECT_EQ(store.avg_doc_length(), 0.0);
  EXPECT_EQ(store.get_k1(), 1.2);
  EXPECT_EQ(store.get_b(), 0.75);
  EXPECT_EQ(store.get_delta(), 1.0);
  EXPECT_EQ(store.get_dimension(), 4u);
}

// (3, 4) has length 5 and becomes (0.6, 0.8). A vector of zeros cannot be divided by its length,
// and one whose sum of squares is below the threshold is left as it was added.
TEST(Store, FinalizeScalesToUnitLengthAndLeavesNearZeroVectors) {
  VectorStore store(2);
  ASSERT_EQ(add_json(store, doc_json("a", "x", "3,4")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("zero", "x", "0,0")), SUCCESS);
  // Sum of squares 1e-11, below the threshold.
  ASSERT_EQ(add_json(store, doc_json("tiny", "x", "0.0000031622776,0")), SUCCESS);
  // Read before finalize, so that the later comparison is with the float as stored and not with
  // the decimal text.
  const float tiny = store.embedding_row(2)[0];
  store.finalize();
  EXPECT_TRUE(store.is_finalized());
  EXPECT_NEAR(store.get_entry(0).embedding[0], 0.6f, 1e-6);
  EXPECT_NEAR(store.get_entry(0).embedding[1], 0.8f, 1e-6);
  EXPECT_EQ(store.get_entry(1).embedding[0], 0.0f);
  EXPECT_EQ(store.get_entry(1).embedding[1], 0.0f);
  EXPECT_EQ(store.get_entry(2).embedding[0], tiny);

  // embedding points into the store, so the values are copied out before the second finalize.
  // Scaling again could change the last bits of a row, hence the comparison byte by byte.
  float before[2];
  std::memcpy(before, store.get_entry(0).embedding, sizeof before);
  store.finalize();
  store.normalize_all();
  EXPECT_EQ(std::memcmp(before, store.get_entry(0).embedding, sizeof before), 0);
}

TEST(Store, FinalizeOnEmptyAndZeroDimensionStores) {
  VectorStore empty(3);
  empty.finalize();
  EXPECT_TRUE(empty.is_finalized());
  VectorStore none(0);
  ASSERT_EQ(add_json(none, doc_json("a", "x", "")), SUCCESS);
  // Stands in for finalize here: the store must be finalized afterwards.
  none.normalize_all();
  EXPECT_TRUE(none.is_finalized());
  EXPECT_EQ(none.size(), 1u);
}

TEST(Store, RowsAreContiguousInAlignedChunksAndStringsNulTerminated) {
  VectorStore store(3);
  ASSERT_EQ(add_json(store, doc_json("id1", "some text", "1,2,3")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("id2", "more", "4,5,6")), SUCCESS);
  const DocumentEntry e = store.get_entry(0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e.embedding) % 64, 0u);
  EXPECT_EQ(store.get_entry(1).embedding, e.embedding + 3);
  EXPECT_EQ(store.embedding_row(1)[2], 6.0f);
  // id, text and metadata lie behind one another, each with its NUL: "id1" takes 4 bytes, so the
  // text starts at offset 4, and "some text" takes 10, so the metadata starts at 14.
  EXPECT_EQ(e.text.data(), e.id.data() + e.id.size() + 1);
  EXPECT_EQ(e.metadata_json.data(), e.text.data() + e.text.size() + 1);
  EXPECT_EQ(e.id.data()[e.id.size()], '\0');
  EXPECT_EQ(e.text.data()[e.text.size()], '\0');
  EXPECT_EQ(e.metadata_json.data()[e.metadata_json.size()], '\0');
  EXPECT_EQ(e.metadata_json, R"({"embedding":[1,2,3]})");
}

TEST(Store, FinalizeScalesHugeComponentsWithoutOverflow) {
  // Squares of 1e20 overflow single precision; the norm is taken in double.
  VectorStore store(2);
  ASSERT_EQ(add_json(store, doc_json("big", "x", "1e20,0")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("both", "x", "3e30,4e30")), SUCCESS);
  // Both components are close to the largest float. Their norm is about 4.8e38, which a float
  // cannot hold, and the scaled values must still come out as 1 / sqrt(2).
  ASSERT_EQ(add_json(store, doc_json("max", "x", "3.4e38,3.4e38")), SUCCESS);
  store.finalize();
  EXPECT_EQ(store.embedding_row(0)[0], 1.0f);
  EXPECT_EQ(store.embedding_row(0)[1], 0.0f);
  EXPECT_NEAR(store.embedding_row(1)[0], 0.6f, 1e-6);
  EXPECT_NEAR(store.embedding_row(1)[1], 0.8f, 1e-6);
  EXPECT_NEAR(store.embedding_row(2)[0], 0.70710678f, 1e-6);
  // The three rows score 1, 0.6 and about 0.707 against (1, 0), so slot 0 has to win.
  const float q[2] = {1, 0};
  const auto r = store.search(q, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].second, 0u);
  EXPECT_EQ(r[0].first, 1.0f);
}

TEST(Store, AverageDocumentLengthAndParameters) {
  VectorStore store(1);
  ASSERT_EQ(add_json(store, doc_json("a", "one two three", "1")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("b", "one two three four", "1")), SUCCESS);
  EXPECT_EQ(store.avg_doc_length(), 3.5);
  store.set_bm25_parameters(2.0, 0.0, 0.0);
  EXPECT_EQ(store.get_k1(), 2.0);
  EXPECT_EQ(store.get_b(), 0.0);
  EXPECT_EQ(store.get_delta(), 0.0);
  store.finalize();
  // The parameters are taken as given, even out of range and after finalize. NaN is unequal to
  // itself, so it is tested with isnan.
  store.set_bm25_parameters(-1.0, NAN, INFINITY);
  EXPECT_EQ(store.get_k1(), -1.0);
  EXPECT_TRUE(std::isnan(store.get_b()));
  EXPECT_TRUE(std::isinf(store.get_delta()));
}

TEST(Store, CapacityIsOneMillionDocumentsByDefault) {
  VectorStore store(1);
  EXPECT_EQ(store.capacity(), VectorStore::MAX_DOCUMENTS);
  simdjson::ondemand::parser parser;
  const std::string json = doc_json("d", "", "1");
  simdjson::padded_string padded(json);
  // The parser and the padded text are reused for speed, but an ondemand document is read forward
  // once, so each add gets a newly iterated one. The documents share one id, which add_document
  // allows.
  for (size_t i = 0; i < VectorStore::MAX_DOCUMENTS; ++i) {
    simdjson::ondemand::document doc;
    ASSERT_FALSE(parser.iterate(padded).get(doc));
    ASSERT_EQ(store.add_document(doc), SUCCESS);
  }
  // Taken before the refused adds: a document turned away for capacity must not leave its words in
  // the index.
  const size_t terms = store.term_count();
  EXPECT_EQ(add_json(store, doc_json("over", "new words", "1")), STORE_CAPACITY_EXCEEDED);
  EXPECT_EQ(add_json(store, doc_json("over", "x", "1")), STORE_CAPACITY_EXCEEDED);
  EXPECT_EQ(store.size(), VectorStore::MAX_DOCUMENTS);
  EXPECT_EQ(store.term_count(), terms);
}

TEST(Store, CapacityIsTheConstructorsChoice) {
  // Fills each store to its last place, so the next add is the first one over the limit. k is 5
  // above the number of documents, and the search must return just those that exist.
  for (size_t capacity : {size_t{1}, size_t{3}, size_t{20000}}) {
    VectorStore store(2, capacity);
    EXPECT_EQ(store.capacity(), capacity);
    for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(add_json(store, doc_json("d", "w", "1,0")), SUCCESS) << i;
    EXPECT_EQ(add_json(store, doc_json("over", "new", "1,0")), STORE_CAPACITY_EXCEEDED);
    EXPECT_EQ(store.size(), capacity);
    EXPECT_EQ(store.doc_freq("new"), 0);
    store.finalize();
    const float q[2] = {1, 0};
    EXPECT_EQ(store.search(q, capacity + 5).size(), capacity);
  }
  // One below the smallest and one above the largest capacity allowed; the constructor throws for
  // both.
  for (size_t bad : {size_t{0}, size_t{VectorStore::MAX_CAPACITY} + 1}) {
    EXPECT_THROW(VectorStore(2, bad), std::invalid_argument) << bad;
  }
  VectorStore largest(2, VectorStore::MAX_CAPACITY);
  EXPECT_EQ(add_json(largest, doc_json("a", "w", "1,0")), SUCCESS);
}

TEST(Store, EmptyStoreHoldsAlmostNothing) {
  VectorStore store(384);
  // 65536 bytes. A million rows of 384 floats would take about 1.5 GB, so the rows cannot be set
  // aside when the store is made.
  EXPECT_LT(store.memory_bytes(), 64u << 10);
  EXPECT_EQ(store.threads(), hybridstore::hardware_threads());
  EXPECT_EQ(VectorStore(4, 10, 3).threads(), 3u);
}

TEST(Store, MatchedTermsAreTheQueryTermsEachResultHoldsInQueryOrder) {
  VectorStore store(1);
  ASSERT_EQ(add_json(store, doc_json("a", "the cat sat on the mat", "1")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("b", "a dog", "1")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("c", "Mat and Cat and DOG", "1")), SUCCESS);
  EXPECT_EQ(store.matched_terms({"cat"}, {0}).offsets, (std::vector<uint32_t>{0, 0})) << "open store";
  store.finalize();
  // Repeated and unknown query terms; results in any order, a slot twice.
  const MatchedTerms m = store.matched_terms({"dog", "mat", "zebra", "cat", "mat"}, {2, 0, 1, 0});
  EXPECT_EQ(m.terms, (std::vector<std::string>{"dog", "mat", "zebra", "cat"}));
  ASSERT_EQ(m.offsets.size(), 5u);
  // Result i owns the entries of indices from offsets[i] up to, but not including, offsets[i + 1],
  // and each entry is a position in terms.
  auto of = [&](size_t i) {
    std::vector<std::string> out;
    for (uint32_t j = m.offsets[i]; j < m.offsets[i + 1]; ++j) out.push_back(m.terms[m.indices[j]]);
    return out;
  };
  EXPECT_EQ(of(0), (std::vector<std::string>{"dog", "mat", "cat"}));
  EXPECT_EQ(of(1), (std::vector<std::string>{"mat", "cat"}));
  EXPECT_EQ(of(2), (std::vector<std::string>{"dog"}));
  EXPECT_EQ(of(3), of(1));
  EXPECT_TRUE(store.matched_terms({}, {0, 1}).indices.empty());
}

// word0 to word9 and common make 11 terms. The embeddings take 100 * 8 * 4 = 3200 bytes, which are
// counted as 4096.
TEST(Store, StatsCountDocumentsTermsAndTheBytesOfEachComponent) {
  VectorStore store(8);
  StoreStats empty = store.stats();
  EXPECT_EQ(empty.documents, 0u);
  EXPECT_EQ(empty.terms, 0u);
  EXPECT_EQ(empty.embedding_bytes, 0u);
  for (int i = 0; i < 100; ++i) {
    const std::string json = "{\"id\":\"d" + std::to_string(i) + "\",\"text\":\"word" + std::to_string(i % 10) +
                             " common\",\"metadata\":{\"topic\":" + std::to_string(i % 3) +
                             ",\"embedding\":[1,2,3,4,5,6,7,8]}}";
    ASSERT_EQ(add_json(store, json), SUCCESS);
  }
  store.finalize();
  StoreStats s = store.stats();
  EXPECT_EQ(s.documents, 100u);
  EXPECT_EQ(s.removed_documents, 0u);
  EXPECT_EQ(s.terms, 11u);
  EXPECT_EQ(s.embedding_bytes, 4096u);  // 100 rows of 8 floats: one page
  EXPECT_GT(s.document_bytes, 0u);
  EXPECT_GT(s.keyword_bytes, 0u);
  EXPECT_EQ(s.filter_column_bytes, 0u);
  // Called for its effect: the column for topic is built by the first filter that asks for it, so
  // its bytes are 0 before this and above 0 after.
  store.matching(Filter::equals("topic", FilterValue::of_number(1)));
  EXPECT_GT(store.stats().filter_column_bytes, 0u);
}
