// A store that documents come and go from answers every search as a store
// freshly built from its surviving documents does.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/loader.h"
#include "search/filter.h"
#include "test_util.h"
#include "text/analyzer.h"
#include "text/tokenizer.h"

namespace {

// One document of the list kept beside a store: its id, and the whole JSON it was added from, so
// that a fresh store can be filled with the same input. Ids may repeat in such a list.
struct Doc {
  std::string id;
  std::string json;
};

constexpr size_t DIM = 6;
// Inflected forms and stop words too, which an analyzer folds or drops.
const char* const WORDS[] = {"alpha", "beta",  "gamma",  "delta",  "river",   "stone", "cloud",
                             "Fire",  "water", "tree",   "sky",    "moon",    "sun",   "a",
                             "the",   "of",    "rivers", "stones", "running", "runs",  "Clouds"};
constexpr int WORD_COUNT = sizeof(WORDS) / sizeof(WORDS[0]);

// How a store of the random sequences is made.
struct StoreKind {
  VectorScan scan = VectorScan::FLOAT32;
  bool embedding_text = true;
  bool analyzed = false;

  // Both sides of a comparison are made here, so the living and the fresh store differ in their
  // history and not in their settings.
  std::unique_ptr<VectorStore> make() const {
    return std::make_unique<VectorStore>(DIM, VectorStore::MAX_DOCUMENTS, 0, scan, embedding_text,
                                         analyzed ? std::make_shared<const Analyzer>(AnalyzerConfig::english())
                                                  : nullptr);
  }
};

// Draws from the caller's generator, so a seed gives the same documents again. The text has 0 to 9
// words and may be empty; group is 0 to 3. The words hold no quotes or backslashes, so nothing is
// escaped, and an id passed in has to be as plain.
std::string random_json(std::mt19937& rng, const std::string& id) {
  std::uniform_int_distribution<int> words(0, 9), word(0, WORD_COUNT - 1), group(0, 3), digit(-9, 9);
  std::string text;
  const int n = words(rng);
  for (int i = 0; i < n; ++i) text += std::string(i ? " " : "") + WORDS[word(rng)];
  std::string embedding;
  // Coarse values, so that vector scores tie now and then.
  for (size_t j = 0; j < DIM; ++j) embedding += (j ? "," : "") + std::to_string(digit(rng) / 3.0);
  return "{\"id\":\"" + id + "\",\"text\":\"" + text + "\",\"metadata\":{\"embedding\":[" + embedding +
         "],\"group\":" + std::to_string(group(rng)) + "}}";
}

// Compares two result lists rank by rank. Slot numbers can differ between the stores once
// documents have gone, so slot_of leads from a hit to its document and the documents are compared.
// Ids may repeat, which is why text and metadata count too. An ASSERT here returns from this
// helper alone; the caller runs on.
template <class Hits, class SlotOf, class ScoreOf>
void expect_same(const VectorStore& living, const Hits& a, const VectorStore& fresh, const Hits& b, SlotOf slot_of,
                 ScoreOf score_of, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    const DocumentEntry x = living.get_entry(slot_of(a[i])), y = fresh.get_entry(slot_of(b[i]));
    ASSERT_EQ(x.id, y.id) << what << " at " << i;
    ASSERT_EQ(x.text, y.text) << what << " at " << i;
    ASSERT_EQ(x.metadata_json, y.metadata_json) << what << " at " << i;
    // As results write it: the embedding from the row's values when its text
    // was not kept, or left out.
    for (bool with_embedding : {true, false}) {
      std::string mx, my;
      living.append_metadata(slot_of(a[i]), with_embedding, mx);
      fresh.append_metadata(slot_of(b[i]), with_embedding, my);
      ASSERT_EQ(mx, my) << what << " at " << i << (with_embedding ? "" : " without the embedding");
    }
    ASSERT_NEAR(score_of(a[i]), score_of(b[i]), 1e-6) << what << " at " << i;
  }
}

// Fills a fresh store with the survivors in their order, then asks both stores the same questions.
// The queries are drawn from the sequence's own generator, so one draw more or less here changes
// the steps that run_sequence takes afterwards for the same seed.
void expect_equivalent(VectorStore& living, const std::vector<Doc>& survivors, std::mt19937& rng,
                       const StoreKind& kind) {
  const auto made = kind.make();
  VectorStore& fresh = *made;
  for (const Doc& d : survivors) ASSERT_EQ(add_json(fresh, d.json), SUCCESS);
  fresh.finalize();
  ASSERT_EQ(living.size(), fresh.size());
  ASSERT_DOUBLE_EQ(living.avg_doc_length(), fresh.avg_doc_length());
  // Vector hits are (score, slot) pairs, keyword and hybrid hits (slot, score) pairs; these
  // accessors let expect_same read both.
  auto vs = [](const std::pair<float, size_t>& p) { return p.second; };
  auto vscore = [](const std::pair<float, size_t>& p) { return static_cast<double>(p.first); };
  auto ss = [](const std::pair<size_t, double>& p) { return p.first; };
  auto sscore = [](const std::pair<size_t, double>& p) { return p.second; };
  // k runs from 0 to 12, so a request for no results is covered too.
  std::uniform_int_distribution<int> word(0, WORD_COUNT - 1), value(-9, 9), kpick(0, 12), small_k(1, 4);
  const Filter filter =
      Filter::condition("group", FilterOp::In, {FilterValue::of_number(1), FilterValue::of_number(2)});
  // A SlotSet speaks of the slots of the store it came from, so each store needs its own. Nothing
  // below changes either store, so the sets hold for the three rounds.
  const SlotSet only_living = living.matching(filter), only_fresh = fresh.matching(filter);
  for (int round = 0; round < 3; ++round) {
    std::vector<float> query(DIM);
    for (float& q : query) q = static_cast<float>(value(rng)) / 3.0f;
    query = normalize_query(query.data(), DIM);
    const std::vector<std::string> tokens =
        living.query_terms(std::string(WORDS[word(rng)]) + " " + WORDS[word(rng)] + " " + WORDS[word(rng)]);
    const size_t k = static_cast<size_t>(kpick(rng));
    // A k far below the matches: the pruned walk over block bounds.
    const size_t top = static_cast<size_t>(small_k(rng));
    expect_same(living, living.search_bm25(tokens, top), fresh, fresh.search_bm25(tokens, top), ss, sscore,
                "keyword top");
    expect_same(living, living.search_bm25(tokens, top, &only_living), fresh,
                fresh.search_bm25(tokens, top, &only_fresh), ss, sscore, "filtered keyword top");
    expect_same(living, living.search_hybrid(query.data(), tokens, 0.5, 0.5, top), fresh,
                fresh.search_hybrid(query.data(), tokens, 0.5, 0.5, top), ss, sscore, "hybrid top");
    expect_same(living, living.search(query.data(), k), fresh, fresh.search(query.data(), k), vs, vscore, "vector");
    expect_same(living, living.search(query.data(), k, &only_living), fresh, fresh.search(query.data(), k, &only_fresh),
                vs, vscore, "filtered vector");
    expect_same(living, living.search_bm25(tokens), fresh, fresh.search_bm25(tokens), ss, sscore, "keyword");
    expect_same(living, living.search_bm25(tokens, k), fresh, fresh.search_bm25(tokens, k), ss, sscore, "keyword k");
    expect_same(living, living.search_bm25(tokens, &only_living), fresh, fresh.search_bm25(tokens, &only_fresh), ss,
                sscore, "filtered keyword");
    expect_same(living, living.search_hybrid(query.data(), tokens, 0.7, 0.3, k), fresh,
                fresh.search_hybrid(query.data(), tokens, 0.7, 0.3, k), ss, sscore, "hybrid");
    expect_same(living, living.search_hybrid(query.data(), tokens, 0.5, 0.5, k, &only_living, k + 3), fresh,
                fresh.search_hybrid(query.data(), tokens, 0.5, 0.5, k, &only_fresh, k + 3), ss, sscore,
                "filtered hybrid");
    // Two rows laid end to end, 12 floats: the normalized query, then a row of raw values that has
    // not been through normalize_query.
    std::vector<float> queries(query);
    for (size_t j = 0; j < DIM; ++j) queries.push_back(static_cast<float>(value(rng)) / 3.0f);
    const auto batch_living = living.search_batch(queries.data(), 2, k);
    const auto batch_fresh = fresh.search_batch(queries.data(), 2, k);
    for (size_t q = 0; q < 2; ++q) expect_same(living, batch_living[q], fresh, batch_fresh[q], vs, vscore, "batch");
    const auto fb_living = living.search_batch(queries.data(), 2, k, &only_living);
    const auto fb_fresh = fresh.search_batch(queries.data(), 2, k, &only_fresh);
    for (size_t q = 0; q < 2; ++q) expect_same(living, fb_living[q], fresh, fb_fresh[q], vs, vscore, "filtered batch");
  }
  // get returns the first survivor with the id.
  for (size_t i = 0; i < survivors.size(); i += 7) {
    DocumentStrings got;
    ASSERT_TRUE(living.find(survivors[i].id, got));
    // The sampled survivor need not be the first with its id, so the list is searched from its
    // start.
    const auto first =
        std::find_if(survivors.begin(), survivors.end(), [&](const Doc& d) { return d.id == survivors[i].id; });
    ASSERT_TRUE(living.contains(first->id));
    ASSERT_NE(first->json.find(std::string(got.text)), std::string::npos);
  }
}

// Keeps the order of the remaining documents, which is the order the fresh store is filled in. id
// must not refer into docs itself, since remove_if moves elements while it still compares with id.
void erase_id(std::vector<Doc>& docs, const std::string& id) {
  docs.erase(std::remove_if(docs.begin(), docs.end(), [&](const Doc& d) { return d.id == id; }), docs.end());
}

// A seeded random sequence of adds, a load, upserts and removes on a store
// of `kind`, checked against a store rebuilt from the survivors. ids: how
// many distinct ids; adds: documents added before the load.
void run_sequence(unsigned seed, const StoreKind& kind, int ids, int adds, int steps) {
  {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto made = kind.make();
    VectorStore& living = *made;
    std::vector<Doc> survivors;
    // op picks the step: below 45 a single upsert, 45 to 54 a batch of four, 55 to 94 a removal,
    // 95 to 99 a refused add.
    std::uniform_int_distribution<int> op(0, 99), idpick(0, ids - 1);
    auto some_id = [&] { return "d" + std::to_string(idpick(rng)); };

    // Open phase: adds with repeated ids, a load, upserts and removes.
    for (int i = 0; i < adds; ++i) {
      const std::string id = some_id();
      const std::string json = random_json(rng, id);
      ASSERT_EQ(add_json(living, json), SUCCESS);
      // An add keeps a document with the same id beside the older one, so nothing is erased from
      // the list. With 150 ids, 120 adds and 40 loaded documents, at least ten repeat an id.
      survivors.push_back({id, json});
    }
    {
      TempDir dir;
      std::string file = "[";
      for (int i = 0; i < 40; ++i) {
        const std::string id = some_id();
        const std::string json = random_json(rng, id);
        file += (i ? "," : "") + json;
        survivors.push_back({id, json});
      }
      dir.file("a.json", file + "]");
      // The load ends by finalizing; the store stays living.
      std::string error;
      testing::internal::CaptureStderr();
      ASSERT_TRUE(VectorStoreLoader::load(&living, dir.path.string(), LoadMode::Adaptive, nullptr, {}, &error));
      testing::internal::GetCapturedStderr();
    }
    ASSERT_TRUE(living.is_finalized());
    expect_equivalent(living, survivors, rng, kind);

    for (int step = 0; step < steps; ++step) {
      const int what = op(rng);
      if (what < 45) {
        const std::string id = some_id();
        const std::string json = random_json(rng, id);
        std::vector<PreparedDocument> one{prepare(living, json)};
        // Can be more than one: the open phase stores repeated ids side by side, and an upsert
        // replaces them all by a single document.
        const size_t before = static_cast<size_t>(
            std::count_if(survivors.begin(), survivors.end(), [&](const Doc& d) { return d.id == id; }));
        UpsertCounts counts;
        ASSERT_EQ(living.upsert(one, counts), SUCCESS);
        EXPECT_EQ(counts.added, 1u);
        EXPECT_EQ(counts.replaced, before);
        // The replacement goes to the end of the list and not into the old place, so the fresh
        // store meets it last.
        erase_id(survivors, id);
        survivors.push_back({id, json});
      } else if (what < 55) {
        // A batch, ids repeating inside it too.
        std::vector<PreparedDocument> batch;
        std::vector<Doc> docs;
        for (int i = 0; i < 4; ++i) {
          const std::string id = some_id();
          docs.push_back({id, random_json(rng, id)});
          batch.push_back(prepare(living, docs.back().json));
        }
        // Each id once, as its last document; replaced: the stored documents with those ids.
        std::vector<std::string> ids;
        // This list hides the int parameter of the same name. For a batch d1, d2, d1, d3 it
        // becomes d1, d2, d3, so added must be 3 although four documents were passed.
        for (const Doc& d : docs)
          if (std::find(ids.begin(), ids.end(), d.id) == ids.end()) ids.push_back(d.id);
        const size_t before = static_cast<size_t>(std::count_if(survivors.begin(), survivors.end(), [&](const Doc& d) {
          return std::find(ids.begin(), ids.end(), d.id) != ids.end();
        }));
        UpsertCounts counts;
        ASSERT_EQ(living.upsert(batch, counts), SUCCESS);
        EXPECT_EQ(counts.added, ids.size());
        EXPECT_EQ(counts.replaced, before);
        // Erasing before each push leaves the last document of a repeated id, at the place of its
        // last occurrence: d1, d2, d1, d3 ends as d2, d1, d3.
        for (const Doc& d : docs) {
          erase_id(survivors, d.id);
          survivors.push_back(d);
        }
      } else if (what < 95) {
        const std::string id = some_id();
        // Zero for an id that is not stored, and remove must then return 0 as well.
        const size_t before = static_cast<size_t>(
            std::count_if(survivors.begin(), survivors.end(), [&](const Doc& d) { return d.id == id; }));
        ASSERT_EQ(living.remove(id), before);
        erase_id(survivors, id);
        ASSERT_FALSE(living.contains(id));
      } else {
        // addDocument keeps refusing a finalized store.
        ASSERT_EQ(add_json(living, random_json(rng, some_id())), STORE_ALREADY_FINALIZED);
      }
      // True at steps 99, 199 and so on, so a run of 1500 steps is compared 15 times on the way.
      if (step % 100 == 99) expect_equivalent(living, survivors, rng, kind);
    }
    expect_equivalent(living, survivors, rng, kind);
    // Compaction leaves no removed slot behind, so slot_count must equal size. The answers have to
    // stay the same although documents may have moved to other slots.
    living.compact();
    EXPECT_EQ(living.slot_count(), living.size());
    expect_equivalent(living, survivors, rng, kind);
  }
}

}  // namespace

// Even seeds scan int8 and odd seeds float32, two runs of each.
TEST(Living, RandomSequencesEqualAStoreRebuiltFromTheSurvivors) {
  // The int8 scan too, whose codes upsert and compaction keep up.
  for (unsigned seed : {1u, 2u, 3u, 4u})
    run_sequence(seed, StoreKind{seed % 2 == 0 ? VectorScan::INT8 : VectorScan::FLOAT32}, 150, 120, 1500);
}

TEST(Living, RandomSequencesEqualARebuiltStoreWithAnAnalyzer) {
  StoreKind kind;
  kind.analyzed = true;
  for (unsigned seed : {5u, 6u}) run_sequence(seed, kind, 150, 120, 1500);
}

// With the text not kept, the metadata in results depends on the stored rows, so a row that upsert
// or compaction put in the wrong place shows up there as well as in the scores. Seed 9 repeats
// this with the int8 scan.
TEST(Living, RandomSequencesEqualARebuiltStoreWithoutTheEmbeddingText) {
  StoreKind kind;
  kind.embedding_text = false;
  for (unsigned seed : {7u, 8u}) run_sequence(seed, kind, 150, 120, 1500);
  kind.scan = VectorScan::INT8;
  run_sequence(9, kind, 150, 120, 800);
}

// Lists long enough for block bounds, and a k far below the matches: the
// pruned keyword walk, over postings upserted after finalize and after
// compactions.
TEST(Living, RandomSequencesEqualARebuiltStoreWhereKeywordSearchesPrune) {
  // Seeds 10, 11 and 12 go to the plain store, the analyzed one, and the int8 one without
  // embedding text. With 1840 starting documents of 4.5 words on average, drawn from 21, a word
  // stands in roughly 350 documents, while the smallest searches ask for at most 4.
  StoreKind kinds[3];
  kinds[1].analyzed = true;
  kinds[2].embedding_text = false;
  kinds[2].scan = VectorScan::INT8;
  unsigned seed = 10;
  for (const StoreKind& kind : kinds) run_sequence(seed++, kind, 2500, 1800, 1200);
}

// Two documents share the id a, so the first remove returns 2 and the second 0. The searches then
// run on a finalized store without documents, where the average length must come out as 0 and not
// as the result of dividing by zero.
TEST(Living, RemovingEveryDocumentLeavesAnEmptyStoreThatTakesNewOnes) {
  VectorStore store(2);
  ASSERT_EQ(add_json(store, doc_json("a", "red fox", "1,0")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("a", "blue fox", "0,1")), SUCCESS);
  store.finalize();
  EXPECT_EQ(store.remove("a"), 2u);
  EXPECT_EQ(store.remove("a"), 0u);
  EXPECT_EQ(store.size(), 0u);
  const float q[2] = {1, 0};
  EXPECT_TRUE(store.search(q, 5).empty());
  EXPECT_TRUE(store.search_bm25({"fox"}).empty());
  EXPECT_TRUE(store.search_hybrid(q, {"fox"}, 0.5, 0.5, 5).empty());
  EXPECT_EQ(store.avg_doc_length(), 0.0);

  std::vector<PreparedDocument> one{prepare(store, doc_json("b", "green fox", "3,4"))};
  UpsertCounts counts;
  ASSERT_EQ(store.upsert(one, counts), SUCCESS);
  EXPECT_EQ(counts.added, 1u);
  EXPECT_EQ(counts.replaced, 0u);
  // Scaled to unit length as finalize would.
  DocumentStrings got;
  ASSERT_TRUE(store.find("b", got));
  const auto hits = store.search(q, 5);
  ASSERT_EQ(hits.size(), 1u);
  // (3, 4) has length 5 and is stored as (0.6, 0.8); against the query (1, 0) that scores 0.6.
  EXPECT_NEAR(hits[0].first, 0.6f, 1e-6);
  EXPECT_EQ(store.search_bm25({"fox"}).size(), 1u);
}

TEST(Living, AFullStoreTakesAReplacementButNoNewDocument) {
  VectorStore store(1, 3);
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(add_json(store, doc_json(id, "x", "1")), SUCCESS);
  store.finalize();
  UpsertCounts counts;
  // Replacing frees a slot first (by compaction, when the slots are all used).
  for (int round = 0; round < 5; ++round) {
    std::vector<PreparedDocument> one{prepare(store, doc_json("b", "y", "1"))};
    ASSERT_EQ(store.upsert(one, counts), SUCCESS);
    // counts is reused and replaced stays 1 in each round, so upsert has to set the counts and not
    // add to them.
    EXPECT_EQ(counts.replaced, 1u);
  }
  std::vector<PreparedDocument> more{prepare(store, doc_json("d", "z", "1"))};
  EXPECT_EQ(store.upsert(more, counts), STORE_CAPACITY_EXCEEDED);
  // added was 1 after the last round, so a refused upsert must reset it.
  EXPECT_EQ(counts.added, 0u);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.contains("d"));
}

// The dimensions have to be checked for the whole batch before any of it is written: the new a is
// valid and comes first, yet the old text must stay when b is refused.
TEST(Living, ABatchWithADocumentOfTheWrongDimensionAddsNothing) {
  VectorStore store(2);
  ASSERT_EQ(add_json(store, doc_json("a", "x", "1,0")), SUCCESS);
  store.finalize();
  std::vector<PreparedDocument> batch{prepare(store, doc_json("a", "y", "0,1")), PreparedDocument{}};
  batch[1].id = "b";
  batch[1].embedding = {1, 2, 3};
  UpsertCounts counts;
  EXPECT_EQ(store.upsert(batch, counts), EMBEDDING_DIMENSION_MISMATCH);
  DocumentStrings got;
  ASSERT_TRUE(store.find("a", got));
  EXPECT_EQ(got.text, "x");
  EXPECT_FALSE(store.contains("b"));
  EXPECT_EQ(store.size(), 1u);
}

// The slots run out within the batch: the replaced documents are compacted away before any of it is
// written, never under it (the sanitizers report a write into the arena that compaction dropped).
TEST(Living, ABatchOfReplacementsOnAFullStoreIsStoredWhole) {
  for (const bool finalized : {false, true}) {
    for (size_t length = 1; length <= 8; ++length) {
      VectorStore store(2, 100);
      // The texts are 40 to 139 characters long, so a document read from another one's place shows
      // as a wrong text.
      for (int i = 0; i < 100; ++i)
        ASSERT_EQ(add_json(store, doc_json("d" + std::to_string(i), std::string(40 + i, 'x'), "1,0")), SUCCESS);
      if (finalized) store.finalize();
      std::vector<PreparedDocument> batch;
      for (size_t i = 0; i < length; ++i)
        batch.push_back(prepare(store, doc_json("d" + std::to_string(i * 7), "new " + std::string(300, 'y'), "0,1")));
      UpsertCounts counts;
      ASSERT_EQ(store.upsert(batch, counts), SUCCESS);
      EXPECT_EQ(counts.added, length);
      EXPECT_EQ(counts.replaced, length);
      EXPECT_EQ(store.size(), 100u);
      for (int i = 0; i < 100; ++i) {
        DocumentStrings got;
        ASSERT_TRUE(store.find("d" + std::to_string(i), got));
        // With length 3 the batch holds d0, d7 and d14: 14 / 7 = 2 is below 3 and counts as
        // replaced, 21 / 7 = 3 does not.
        const bool replaced = i % 7 == 0 && static_cast<size_t>(i / 7) < length;
        EXPECT_EQ(got.text, replaced ? "new " + std::string(300, 'y') : std::string(40 + i, 'x')) << i;
      }
    }
  }
}

// Capacity is judged by the documents that would remain. x twice adds one document and fills the
// store with a, b and x. The batch a, y, a would leave four against a capacity of 3 and is
// refused. The batch a, a leaves three and is taken, with its last text.
TEST(Living, ABatchThatRepeatsAnIdStoresItOnceAndIsCheckedOnWhatItLeaves) {
  VectorStore store(1, 3);
  for (const char* id : {"a", "b"}) ASSERT_EQ(add_json(store, doc_json(id, "old", "1")), SUCCESS);
  store.finalize();
  UpsertCounts counts;
  std::vector<PreparedDocument> twice{prepare(store, doc_json("x", "first", "1")),
                                      prepare(store, doc_json("x", "second", "1"))};
  ASSERT_EQ(store.upsert(twice, counts), SUCCESS);
  EXPECT_EQ(counts.added, 1u);
  EXPECT_EQ(counts.replaced, 0u);
  std::vector<PreparedDocument> mixed{prepare(store, doc_json("a", "1", "1")), prepare(store, doc_json("y", "2", "1")),
                                      prepare(store, doc_json("a", "3", "1"))};
  EXPECT_EQ(store.upsert(mixed, counts), STORE_CAPACITY_EXCEEDED);
  EXPECT_EQ(counts.added, 0u);
  std::vector<PreparedDocument> again{prepare(store, doc_json("a", "1", "1")), prepare(store, doc_json("a", "3", "1"))};
  ASSERT_EQ(store.upsert(again, counts), SUCCESS);
  EXPECT_EQ(counts.added, 1u);
  EXPECT_EQ(counts.replaced, 1u);
  EXPECT_EQ(store.size(), 3u);
  DocumentStrings got;
  ASSERT_TRUE(store.find("a", got));
  EXPECT_EQ(got.text, "3");
  ASSERT_TRUE(store.find("x", got));
  EXPECT_EQ(got.text, "second");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif

namespace {

// Ends the child with a message when a condition fails.
void require(bool ok, const std::string& what) {
  // Exit code 1 makes the parent's ExitedWithCode(0) fail. _Exit runs no destructors or exit
  // handlers, so the message is flushed by hand first.
  if (ok) return;
  std::fprintf(stderr, "CHILD FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// A store whose first arena block a document all but fills, then a batch that needs another block
// while the address space allows none: refused whole, then stored once memory is back. full: the
// batch's slots pass the capacity, so that it needs the compaction (and its fresh arena) first.
void batch_without_memory(bool full) {
  // Three documents go in before the batch. With capacity 3 no slot is left and compaction has to
  // come first; with 10 the batch has slots beside the old documents.
  VectorStore store(2, full ? 3 : 10, 1);
  // Leaves less than 8192 bytes of the block. The two old documents are small enough for that; the
  // batch brings two texts of 6000 bytes, 12000 together, and is not.
  const std::string pad(ArenaAllocator::BLOCK_SIZE - 8192, 'p');
  require(add_json(store, "{\"id\":\"big\",\"text\":\"t\",\"metadata\":{\"embedding\":[1,0],\"pad\":\"" + pad +
                              "\"}}") == SUCCESS,
          "big document");
  for (const char* id : {"a", "b"}) require(add_json(store, doc_json(id, "old", "0,1")) == SUCCESS, id);
  store.finalize();
  const std::string text(6000, 'n');
  std::vector<PreparedDocument> batch{prepare(store, doc_json("a", text, "1,1")),
                                      prepare(store, doc_json(full ? "b" : "c", text, "1,1"))};
  const float q[2] = {0, 1};
  const auto before = store.search(q, 3);

  // VmSize is the address space in use, in kB. "VmSize:" has 7 characters, so substr(7) starts
  // behind it, and stoul skips the blanks and stops at the unit. vm_kb stays 0 when the line is
  // not found, which the next check catches.
  std::ifstream status("/proc/self/status");
  size_t vm_kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoul(line.substr(7));
  require(vm_kb > 0, "VmSize");
  // Keeps glibc's malloc to one arena, so that no further arena takes address space of its own
  // under the limit.
  mallopt(M_ARENA_MAX, 1);
  rlimit old{};
  require(getrlimit(RLIMIT_AS, &old) == 0, "getrlimit");
  // kB shifted by 10 gives bytes, and 16 shifted by 20 is 16 MiB of room. For a VmSize of 20000
  // that is 20480000 + 16777216 = 37257216 bytes. The test counts on a new arena block not fitting
  // in that room.
  const rlim_t limit = (rlim_t(vm_kb) << 10) + (rlim_t(16) << 20);
  // Lowers the soft limit and keeps the hard one: a process without privileges can raise its soft
  // limit again up to the hard limit, but not the hard limit itself.
  rlimit rl{limit, old.rlim_max};
  require(setrlimit(RLIMIT_AS, &rl) == 0, "setrlimit");
  UpsertCounts counts;
  require(store.upsert(batch, counts) == MEMORY_ALLOCATION_FAILED, "refused for want of memory");
  require(counts.added == 0 && counts.replaced == 0, "nothing counted");
  DocumentStrings got;
  // The old a must still be found, so the replaced documents may not be given up before the memory
  // for the whole batch is there.
  require(store.size() == 3 && store.find("a", got) && got.text == "old" && !store.contains("c"), "nothing changed");
  require(store.search(q, 3) == before, "searches unchanged");
  require(setrlimit(RLIMIT_AS, &old) == 0, "setrlimit back");
  // The same batch is passed a second time, so a refused upsert must leave the prepared documents
  // usable.
  require(store.upsert(batch, counts) == SUCCESS && counts.added == 2, "stored with memory back");
  require(store.find("a", got) && got.text == text && store.size() == (full ? 3u : 4u), "stored");
}

}  // namespace

// Runs in a child because the address space limit and mallopt hold for a whole process. The
// threadsafe style starts the test binary anew for the child, instead of going on in a fork of a
// process that may have threads.
TEST(Living, ABatchThatFindsNoMemoryIsRefusedWhole) {
  if (UNDER_SANITIZER) GTEST_SKIP() << "sanitizers need the address space this limits";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool full : {false, true}) {
    // The child passes by reaching _Exit(0). alarm(60) ends one that hangs with SIGALRM, which is
    // not an exit with code 0.
    EXPECT_EXIT((alarm(60), batch_without_memory(full), std::_Exit(0)), testing::ExitedWithCode(0), "") << full;
  }
}

// Slots walked one by one, as documents() walks them, against a list kept aside.
static std::vector<size_t> walked(const VectorStore& store, const SlotSet* only = nullptr) {
  std::vector<size_t> slots;
  // next_stored gives the first stored slot at or after its argument, so the walk goes on from s +
  // 1; asking again from s would return the same slot without end.
  for (size_t s = store.next_stored(0, only); s < store.slot_count(); s = store.next_stored(s + 1, only))
    slots.push_back(s);
  return slots;
}

TEST(Living, WalksCountsAndRemovalsByFilterSkipRemovedSlotsAcrossWordsAndUnsyncedSlots) {
  VectorStore store(2);
  auto grouped = [](int i) {
    return "{\"id\":\"d" + std::to_string(i) +
           "\",\"text\":\"fox\",\"metadata\":{\"embedding\":[1,0],\"g\":" + std::to_string(i % 3) + "}}";
  };
  // Indexed by slot. Documents are added in order and none has moved, so document i sits in slot
  // i.
  std::vector<bool> stored;
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(add_json(store, grouped(i)), SUCCESS);
    stored.push_back(true);
  }
  // The first and last of the 150 slots, and those around 64 and 128, where a set kept in 64-bit
  // words passes from one word to the next.
  for (int i : {0, 63, 64, 65, 127, 128, 149}) {
    ASSERT_EQ(store.remove("d" + std::to_string(i)), 1u);
    stored[static_cast<size_t>(i)] = false;
  }
  // Added after the removals: slots the set of stored ones has not reached yet.
  for (int i = 150; i < 200; ++i) {
    ASSERT_EQ(add_json(store, grouped(i)), SUCCESS);
    stored.push_back(true);
  }
  std::vector<size_t> expected;
  for (size_t s = 0; s < stored.size(); ++s)
    if (stored[s]) expected.push_back(s);
  EXPECT_EQ(walked(store), expected);
  EXPECT_EQ(store.next_stored(200), 200u);
  const Filter g0 = Filter::equals("g", FilterValue::of_number(0));
  EXPECT_EQ(store.count(&g0), 0u) << "filters wait for finalize";
  EXPECT_EQ(store.remove(g0), 0u);

  store.finalize();
  const SlotSet only = store.matching(g0);
  std::vector<size_t> zeros;
  // Slot and document number still agree after finalize, so s % 3 is the document's g. Of the 67
  // multiples of 3 below 200, 0 and 63 are already gone, which leaves 65.
  for (size_t s : expected)
    if (s % 3 == 0) zeros.push_back(s);
  EXPECT_EQ(walked(store, &only), zeros);
  EXPECT_EQ(store.count(&g0), zeros.size());
  EXPECT_EQ(store.count(nullptr), expected.size());

  const uint64_t before = store.revision();
  EXPECT_EQ(store.remove(Filter::equals("g", FilterValue::of_number(7))), 0u);
  EXPECT_EQ(store.revision(), before) << "removing nothing changes nothing";
  // Takes 65 more documents; with the seven from before, 72 of 200 slots are removed and 128
  // documents stay. Compaction may then renumber the slots, so the lists of slots above no longer
  // apply.
  EXPECT_EQ(store.remove(g0), zeros.size());
  EXPECT_NE(store.revision(), before);
  EXPECT_EQ(store.count(&g0), 0u);
  EXPECT_EQ(store.size(), expected.size() - zeros.size());
  // A third of the slots went: the store compacted, and every slot left is stored.
  EXPECT_EQ(store.removed_count(), 0u);
  EXPECT_EQ(walked(store).size(), store.size());
  EXPECT_FALSE(store.contains("d3"));
  EXPECT_TRUE(store.contains("d4"));
}
