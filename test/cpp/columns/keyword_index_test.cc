// The keyword index as documents fill it: term counts, document lengths and
// postings checked against the documents themselves, on one thread and many.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "text/tokenizer.h"

using namespace hybridstore;

namespace {

// A document's term counts, as the index should hold them.
std::map<std::string, uint32_t> term_counts(std::string_view text) {
  // The tokenizer is the same header the test includes for its own expectation, so this checks the
  // index's counting and not the splitting rules. Each token is copied into a string because
  // lowering works in place; "The" and "THE" then both add to "the", giving it a count of 2.
  std::map<std::string, uint32_t> counts;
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
  // Term to slot to count, rebuilt from the stored texts. The inner map is keyed by slot, so it
  // can be compared whole with what a posting list holds.
  std::map<std::string, std::map<size_t, uint32_t>> holders;
  for (size_t i = 0; i < store.size(); ++i) {
    size_t length = 0;
    for (const auto& [term, tf] : term_counts(store.get_entry(i).text)) {
      holders[term][i] = tf;
      length += tf;
    }
    // Length counts repeated tokens, not distinct terms: it is the sum of the document's term
    // counts.
    ASSERT_EQ(store.doc_length(i), length) << "slot " << i;
    tokens += length;
  }
  // Equal sizes rule out terms the index holds but no document does; the loop below rules out
  // missing ones.
  EXPECT_EQ(store.term_count(), holders.size());
  for (const auto& [term, slots] : holders) {
    ASSERT_EQ(store.doc_freq(term), static_cast<int>(slots.size())) << term;
    const PostingList* list = store.postings(term);
    ASSERT_NE(list, nullptr) << term;
    // Collecting into a map makes the comparison independent of posting order, which matters for
    // lists merged by several threads. It also folds a slot listed twice into one entry, so the
    // size check after it is what catches duplicates.
    std::map<size_t, uint32_t> listed;
    for (const Posting& p : *list) listed[p.slot] = p.tf;
    ASSERT_EQ(listed, slots) << term;
    ASSERT_EQ(list->size(), slots.size()) << term;
  }
  // An empty store is left out because the expected value would be 0 / 0.
  if (store.size() > 0) EXPECT_DOUBLE_EQ(store.avg_doc_length(), double(tokens) / double(store.size()));
}

}  // namespace

// The four documents take slots 0 to 3 in the order added, and the index is read after each add,
// with no call to finalize.
TEST(KeywordIndex, CountsTermsOncePerDocument) {
  VectorStore store(1);
  ASSERT_EQ(add_json(store, doc_json("a", "The cat and THE dog.", "1")), SUCCESS);
  EXPECT_EQ(store.doc_length(0), 5u);
  // Gives 0 both for an unknown term and for a known term absent from that slot.
  auto tf = [&store](const char* term, size_t slot) -> uint32_t {
    const PostingList* list = store.postings(term);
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
  // A blank document adds no terms but still takes a slot, so it lowers the average length checked
  // at the end.
  const size_t terms = store.term_count();
  ASSERT_EQ(add_json(store, doc_json("c", "  ", "1")), SUCCESS);
  EXPECT_EQ(store.doc_length(2), 0u);
  EXPECT_EQ(store.term_count(), terms);
  // The JSON escape becomes the two bytes C3 A9, which must stay inside one token: the whole word
  // is a term and the lone byte C3 is not.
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
    // t is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      simdjson::ondemand::parser parser;
      for (int i = 0; i < PER_THREAD; ++i) {
        // The two words can coincide, so some counts are 2: t = 0, i = 0 gives "alpha alpha w0".
        std::string text = words[(t + i) % 8] + " " + words[(i * 3) % 8] + " w" + std::to_string(i % 97);
        const std::string json = doc_json(std::to_string(t) + ":" + std::to_string(i), text, "1,2,3,4");
        simdjson::padded_string padded(json);
        simdjson::ondemand::document doc;
        // Failures are counted here and checked after the joins. A parse error short-circuits, so
        // a document that did not parse is not added.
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

// Threads merge their batches in any order, so a posting list arrives as runs
// of ascending slots, out of order; finish must leave every list, long or
// short, in slot order with the block bounds of that order, on one worker or
// many.
TEST(KeywordIndex, FinishOrdersListsMergedOutOfOrder) {
  // RUN must divide DOCS, or the last documents would be in no run: 24000 / 500 gives 48.
  constexpr size_t DOCS = 24000, RUN = 500;
  auto text_of = [](size_t i) {
    // Document 9 reads "common common w2 r9 third common", so "common" counts 3 there. Any 500
    // consecutive slots differ modulo 501, so a run adds at most one posting to an "r" list.
    std::string text = "common common w" + std::to_string(i % 7) + " r" + std::to_string(i % 501);
    if (i % 3 == 0) text += " third";
    for (size_t k = 0; k < i % 4; ++k) text += " common";
    return text;
  };
  // Filled by ascending i, so each vector is already in the slot order that finish must produce.
  std::map<std::string, std::vector<Posting>> expected;
  for (size_t i = 0; i < DOCS; ++i) {
    for (const auto& [term, tf] : term_counts(text_of(i))) expected[term].push_back({uint32_t(i), tf});
  }
  // Keeps the long-list case covered if the documents or the threshold change.
  ASSERT_GT(expected["common"].size(), KeywordIndex::LONG_LIST);
  for (unsigned threads : {1u, 4u}) {
    KeywordIndex index(DOCS);
    std::vector<size_t> runs(DOCS / RUN);
    for (size_t r = 0; r < runs.size(); ++r) runs[r] = r;
    // A fixed seed per pass makes a failure repeatable.
    std::mt19937 random(threads);
    std::shuffle(runs.begin(), runs.end(), random);
    for (size_t r : runs) {
      // One batch per run: slots ascend inside it, and only the order of the merges is shuffled.
      KeywordBatch batch;
      for (size_t i = r * RUN; i < (r + 1) * RUN; ++i) {
        ASSERT_TRUE(index.ensure(i));
        index.index(i, text_of(i), batch);
      }
      index.merge(batch);
    }
    index.finish(threads);
    for (const auto& [term, postings] : expected) {
      const PostingList* list = index.postings(term);
      ASSERT_NE(list, nullptr) << term;
      ASSERT_EQ(list->size(), postings.size()) << term;
      for (size_t j = 0; j < postings.size(); ++j) {
        ASSERT_EQ((*list)[j].slot, postings[j].slot) << term << " at " << j;
        ASSERT_EQ((*list)[j].tf, postings[j].tf) << term << " at " << j;
      }
      const std::vector<BlockBound>* bounds = index.block_bounds(term);
      // A list of exactly two blocks still has no bounds; one more posting gives it three.
      if (postings.size() <= 2 * KeywordIndex::BOUND_BLOCK) {
        EXPECT_EQ(bounds, nullptr) << term;
        continue;
      }
      ASSERT_NE(bounds, nullptr) << term;
      ASSERT_EQ(bounds->size(), (postings.size() + KeywordIndex::BOUND_BLOCK - 1) / KeywordIndex::BOUND_BLOCK);
      for (size_t b = 0; b < bounds->size(); ++b) {
        // The last block may be partly filled, so its end is cut to the list's size.
        const size_t end = std::min(postings.size(), (b + 1) * KeywordIndex::BOUND_BLOCK);
        uint32_t max_tf = 0, min_length = UINT32_MAX;
        // The largest count and the smallest length are taken separately, so they may come from
        // different postings of the block.
        for (size_t j = b * KeywordIndex::BOUND_BLOCK; j < end; ++j) {
          max_tf = std::max(max_tf, postings[j].tf);
          min_length = std::min(min_length, index.doc_length(postings[j].slot));
        }
        EXPECT_EQ((*bounds)[b].last_slot, postings[end - 1].slot) << term;
        EXPECT_EQ((*bounds)[b].max_tf, max_tf) << term;
        EXPECT_EQ((*bounds)[b].min_length, min_length) << term;
      }
    }
  }
}

// A list that views postings elsewhere (a mapped snapshot's) reads them in place and copies them when
// asked for them writable, leaving what it viewed as it was.
TEST(KeywordIndex, APostingListViewIsCopiedWhenWritten) {
  const std::vector<Posting> outside = {{1, 2}, {4, 1}, {9, 3}};
  PostingList list = PostingList::view(outside.data(), outside.size());
  EXPECT_TRUE(list.is_view());
  EXPECT_EQ(list.data(), outside.data());
  EXPECT_EQ(list.size(), 3u);
  // A view owns no storage, so its capacity is 0 although its size is 3.
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_EQ(list[2].slot, 9u);
  // The reference is to the list's own vector, so the edits made through it show up in the list's
  // size and elements below.
  std::vector<Posting>& own = list.own();
  EXPECT_FALSE(list.is_view());
  EXPECT_NE(list.data(), outside.data());
  own[1].tf = 0;
  own.push_back({12, 1});
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].tf, 0u);
  EXPECT_EQ(outside[1].tf, 1u);
  EXPECT_GE(list.capacity(), 4u);
  const PostingList copied{std::vector<Posting>(outside)};
  EXPECT_FALSE(copied.is_view());
  EXPECT_EQ(copied[0].tf, 2u);
}
