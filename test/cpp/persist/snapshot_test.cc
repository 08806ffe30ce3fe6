// Snapshots read back into stores equal to the saved ones, and every damaged
// file is refused with an error that names it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "persist/checksum.h"
#include "persist/snapshot.h"
#include "search/filter.h"
#include "test_util.h"
#include "text/analyzer.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A small finalized store with ties, repeated ids, empty texts and a filter field.
void fill(VectorStore& store, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> v(-3, 3), w(0, 6);
  const char* words[] = {"red", "Green", "blue", "the", "sky", "sea", "x"};
  for (int i = 0; i < n; ++i) {
    std::string text;
    for (int j = w(rng); j > 0; --j) text += std::string(words[w(rng)]) + " ";
    std::string e;
    for (size_t d = 0; d < store.get_dimension(); ++d) e += (d ? "," : "") + std::to_string(v(rng));
    const std::string json = "{\"id\":\"d" + std::to_string(i % (n - 3)) + "\",\"text\":\"" + text +
                             "\",\"metadata\":{\"embedding\":[" + e + "],\"g\":" + std::to_string(i % 3) + "}}";
    ASSERT_EQ(add_json(store, json), SUCCESS);
  }
  store.finalize();
}

// Everything a search can read is the same, and so are the searches.
void expect_equal(const VectorStore& a, const VectorStore& b) {
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.slot_count(), b.slot_count());
  ASSERT_EQ(a.get_dimension(), b.get_dimension());
  ASSERT_TRUE(b.is_finalized());
  EXPECT_EQ(a.get_k1(), b.get_k1());
  EXPECT_EQ(a.get_b(), b.get_b());
  EXPECT_EQ(a.get_delta(), b.get_delta());
  EXPECT_EQ(a.term_count(), b.term_count());
  EXPECT_EQ(a.avg_doc_length(), b.avg_doc_length());
  for (size_t s = 0; s < a.slot_count(); ++s) {
    const DocumentEntry x = a.get_entry(s), y = b.get_entry(s);
    ASSERT_EQ(x.id, y.id);
    ASSERT_EQ(x.text, y.text);
    ASSERT_EQ(x.metadata_json, y.metadata_json);
    ASSERT_EQ(std::memcmp(x.embedding, y.embedding, a.get_dimension() * sizeof(float)), 0);
    ASSERT_EQ(a.doc_length(s), b.doc_length(s));
    // Results without the embedding cut it where the saved store did.
    std::string ma, mb;
    a.append_metadata(s, false, ma);
    b.append_metadata(s, false, mb);
    ASSERT_EQ(ma, mb);
    // And with it, written from the original rows where the text is not kept.
    ma.clear();
    mb.clear();
    a.append_metadata(s, true, ma);
    b.append_metadata(s, true, mb);
    ASSERT_EQ(ma, mb);
  }
  ASSERT_EQ(a.keeps_embedding_text(), b.keeps_embedding_text());
  // The int8 copy as finalize builds it, byte for byte.
  if (a.int8_rows() != nullptr && b.int8_rows() != nullptr) {
    const QuantizedMatrix &qa = *a.int8_rows(), &qb = *b.int8_rows();
    ASSERT_EQ(qa.stride(), qb.stride());
    for (size_t first = 0; first < a.slot_count(); first += qa.chunk_rows()) {
      const size_t c = first / qa.chunk_rows(), rows = std::min(qa.chunk_rows(), a.slot_count() - first);
      ASSERT_EQ(std::memcmp(qa.chunk_codes(c), qb.chunk_codes(c), rows * qa.stride()), 0);
      ASSERT_EQ(std::memcmp(qa.chunk_scales(c), qb.chunk_scales(c), rows * sizeof(float)), 0);
      ASSERT_EQ(std::memcmp(qa.chunk_errors(c), qb.chunk_errors(c), rows * sizeof(float)), 0);
      ASSERT_EQ(std::memcmp(qa.chunk_norms(c), qb.chunk_norms(c), rows * sizeof(float)), 0);
    }
  }
  ASSERT_EQ(a.analyzer() == nullptr, b.analyzer() == nullptr);
  if (a.analyzer() != nullptr) ASSERT_TRUE(a.analyzer()->config() == b.analyzer()->config());
  std::vector<float> q(a.get_dimension(), 0.5f);
  if (!q.empty()) q[0] = -1;
  // Terms as each store analyses its queries.
  const std::vector<std::string> tokens = a.query_terms("red skies greener Green the");
  ASSERT_EQ(tokens, b.query_terms("red skies greener Green the"));
  EXPECT_EQ(a.search(q.data(), 7), b.search(q.data(), 7));
  EXPECT_EQ(a.search_bm25(tokens), b.search_bm25(tokens));
  EXPECT_EQ(a.search_hybrid(q.data(), tokens, 0.4, 0.6, 9), b.search_hybrid(q.data(), tokens, 0.4, 0.6, 9));
  const Filter f = Filter::equals("g", FilterValue::of_number(1));
  const SlotSet fa = a.matching(f), fb = b.matching(f);
  EXPECT_EQ(fa.words, fb.words);
  EXPECT_EQ(a.search(q.data(), 5, &fa), b.search(q.data(), 5, &fb));
  EXPECT_EQ(a.search_batch(q.data(), 1, 4), b.search_batch(q.data(), 1, 4));
}

// Opening gives an Error naming the file, or a store equal to the saved one.
void expect_error_or_equal(const VectorStore& saved, const std::string& path, size_t& errors,
                           VectorScan scan = VectorScan::FLOAT32, const SnapshotOpening& how = {}) {
  try {
    const auto opened = open_snapshot(path, 0, 2, scan, nullptr, how);
    expect_equal(saved, *opened);
  } catch (const SnapshotError& e) {
    ++errors;
    ASSERT_NE(std::string(e.what()).find("'" + path + "'"), std::string::npos) << e.what();
  }
}

// A mapped open without verify: an Error naming the file, or a store whose
// every search, result and change reads only inside the file (ASan tells).
void expect_error_or_safe(const std::string& path, size_t& errors, VectorScan scan) {
  std::unique_ptr<VectorStore> opened;
  try {
    opened = open_snapshot(path, 0, 2, scan, nullptr, SnapshotOpening{true, false});
  } catch (const SnapshotError& e) {
    ++errors;
    ASSERT_NE(std::string(e.what()).find("'" + path + "'"), std::string::npos) << e.what();
    return;
  }
  VectorStore& s = *opened;
  std::vector<float> q(s.get_dimension(), 0.5f);
  const std::vector<std::string> tokens = s.query_terms("red skies greener Green the");
  for (int round = 0; round < 2; ++round) {
    s.search(q.data(), 7);
    s.search_bm25(tokens);
    s.search_hybrid(q.data(), tokens, 0.4, 0.6, 9);
    const SlotSet f = s.matching(Filter::equals("g", FilterValue::of_number(1)));
    s.search(q.data(), 5, &f);
    s.search_batch(q.data(), 1, 4);
    std::string m;
    for (size_t slot = 0; slot < s.slot_count(); ++slot) {
      if (s.is_removed(slot)) continue;
      s.append_metadata(slot, true, m);
      s.append_metadata(slot, false, m);
      const DocumentEntry e = s.get_entry(slot);
      m.append(e.id).append(e.text).append(e.metadata_json);
    }
    // Changes beside the mapping, then a compaction that copies it.
    s.remove("d1");
    s.remove("d2");
  }
  s.compact();
  s.search(q.data(), 7);
}

}  // namespace

TEST(Snapshot, ChecksumIsCrc32c) {
  // The check value of CRC-32C.
  EXPECT_EQ(crc32c(0, "123456789", 9), 0xE3069283u);
  // In parts, the same as whole.
  EXPECT_EQ(crc32c(crc32c(0, "12345", 5), "6789", 4), 0xE3069283u);
  EXPECT_EQ(crc32c_by_table(0, "123456789", 9), 0xE3069283u);
}

// The tables' path (CPUs without the instruction) against the instruction's, or against one byte a step where the CPU
// has none: every length around the eight-byte step, every misalignment, split anywhere.
TEST(Snapshot, ChecksumByTableEqualsByInstructionAtAnyLengthAndSplit) {
  std::mt19937 rng(11);
  std::vector<unsigned char> bytes(600);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
  auto bytewise = [](uint32_t crc, const unsigned char* p, size_t n) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
  };
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 513}) {
      const unsigned char* p = bytes.data() + offset;
      const uint32_t expected = bytewise(0, p, length);
      ASSERT_EQ(crc32c(0, p, length), expected) << "offset " << offset << " length " << length;
      ASSERT_EQ(crc32c_by_table(0, p, length), expected) << "offset " << offset << " length " << length;
      const size_t split = length / 3;
      ASSERT_EQ(crc32c_by_table(crc32c_by_table(0, p, split), p + split, length - split), expected);
    }
}

TEST(Snapshot, AnOpenedStoreEqualsTheSavedOneAndLivesOn) {
  TempDir dir;
  for (size_t dim : {size_t{1}, size_t{3}, size_t{17}}) {
    VectorStore store(dim, 1000, 3);
    fill(store, 200, static_cast<unsigned>(dim));
    store.set_bm25_parameters(1.5, 0.3, 0.25);
    const std::string path = (dir.path / ("s" + std::to_string(dim))).string();
    save_snapshot(store, path);
    auto opened = open_snapshot(path);
    EXPECT_EQ(opened->capacity(), 1000u);
    expect_equal(store, *opened);
    // Both take the same changes and stay equal.
    for (VectorStore* s : {&store, opened.get()}) {
      EXPECT_EQ(s->remove("d1"), 2u);
      std::vector<PreparedDocument> docs(1);
      docs[0].id = "new";
      docs[0].text = "red sea";
      docs[0].metadata_json = "{}";
      docs[0].embedding.assign(dim, 1.0f);
      UpsertCounts counts;
      ASSERT_EQ(s->upsert(docs, counts), SUCCESS);
      s->compact();
    }
    expect_equal(store, *opened);
  }
  // A store of dimension 0, which open would refuse, is not saved.
  VectorStore none(0);
  none.finalize();
  EXPECT_THROW(save_snapshot(none, (dir.path / "none").string()), SnapshotError);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "none"));
  // An empty store too.
  VectorStore empty(4);
  empty.finalize();
  save_snapshot(empty, (dir.path / "empty").string());
  expect_equal(empty, *open_snapshot((dir.path / "empty").string()));
}

// A mapped store makes the block bounds of a long posting list on the first
// keyword search of its term: many threads searching at once for the first
// time get the copied store's answers (ThreadSanitizer runs it).
TEST(Snapshot, AMappedStoresFirstKeywordSearchesOnManyThreadsEqualTheCopiedStores) {
  TempDir dir;
  VectorStore store(4, 4000, 4);
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> u(0, 1);
  const std::pair<const char*, double> words[] = {{"common", 0.9}, {"often", 0.5}, {"some", 0.2}, {"rare", 0.02}};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (const auto& [word, p] : words) {
      if (u(rng) >= p) continue;
      for (int r = 1 + static_cast<int>(u(rng) * u(rng) * u(rng) * 10); r > 0; --r) text += std::string(word) + " ";
    }
    std::string e;
    for (int d = 0; d < 4; ++d) e += (d ? "," : "") + std::to_string(u(rng) - 0.5);
    ASSERT_EQ(add_json(store, "{\"id\":\"d" + std::to_string(i) + "\",\"text\":\"" + text +
                                  "\",\"metadata\":{\"embedding\":[" + e + "]}}"),
              SUCCESS);
  }
  store.finalize();
  const std::string path = (dir.path / "long").string();
  save_snapshot(store, path);
  const auto copied = open_snapshot(path, 0, 4);
  const auto mapped = open_snapshot(path, 0, 4, VectorScan::FLOAT32, nullptr, SnapshotOpening{true, false});
  const std::vector<std::vector<std::string>> queries = {
      {"common", "often"}, {"often", "some", "rare"}, {"common", "some"}, {"rare", "common", "often"}};
  const std::vector<float> q = {0.5f, -0.5f, 0.25f, 0.1f};
  constexpr int THREADS = 8;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::pair<size_t, double>>> keyword(THREADS);
  std::vector<decltype(mapped->search_hybrid(q.data(), queries[0], 0.5, 0.5, 3))> hybrid(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      keyword[t] = mapped->search_bm25(queries[t % queries.size()], 2 + t % 3);
      hybrid[t] = mapped->search_hybrid(q.data(), queries[(t + 1) % queries.size()], 0.5, 0.5, 3);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(keyword[t], copied->search_bm25(queries[t % queries.size()], 2 + t % 3)) << t;
    EXPECT_EQ(hybrid[t], copied->search_hybrid(q.data(), queries[(t + 1) % queries.size()], 0.5, 0.5, 3)) << t;
  }
}

TEST(Snapshot, AnAnalysedStoreReopensWithItsAnalyzer) {
  TempDir dir;
  AnalyzerConfig config = AnalyzerConfig::english();
  config.stop_words.push_back("sea");
  VectorStore store(3, 1000, 2, VectorScan::FLOAT32, true, std::make_shared<const Analyzer>(config));
  fill(store, 300, 11);
  const std::string path = (dir.path / "analysed").string();
  save_snapshot(store, path);
  auto opened = open_snapshot(path);
  ASSERT_NE(opened->analyzer(), nullptr);
  EXPECT_EQ(opened->query_terms("the sea skies"), std::vector<std::string>{"sky"});
  expect_equal(store, *opened);
  // Both live on alike, removals counting the analysed terms.
  for (VectorStore* s : {&store, opened.get()}) {
    EXPECT_EQ(s->remove("d1"), 2u);
    EXPECT_EQ(s->remove("d2"), 2u);
  }
  expect_equal(store, *opened);
}

// Values whose scaled rows do not lead back to them by the recovery codes,
// which a store keeps whole: tiny ones that scale into subnormals.
std::string tiny_embedding(size_t dim, int i) {
  std::string e;
  for (size_t d = 0; d < dim; ++d) e += std::string(d ? "," : "") + (d == 0 ? "3e-38" : std::to_string(i + d) + "e-45");
  return e;
}

TEST(Snapshot, EveryModeReopensEqualWithItsInt8CopyAndOriginalRows) {
  TempDir dir;
  for (const bool text : {true, false}) {
    for (const VectorScan scan : {VectorScan::FLOAT32, VectorScan::INT8}) {
      // 33 values: codes past the dimension; 4200 rows: more than one chunk of rows.
      for (const size_t dim : {size_t{3}, size_t{33}}) {
        SCOPED_TRACE(std::to_string(text) + " " + std::to_string(static_cast<int>(scan)) + " " + std::to_string(dim));
        VectorStore store(dim, 10000, 3, scan, text);
        std::mt19937 rng(static_cast<unsigned>(dim));
        std::uniform_real_distribution<float> v(-2, 2);
        const size_t n = dim == 3 ? 4200 : 300;
        for (size_t i = 0; i < n; ++i) {
          std::string e;
          for (size_t d = 0; d < dim; ++d) e += (d ? "," : "") + std::to_string(i % 97 == 0 ? 0.0f : v(rng));
          if (i % 50 == 7) e = tiny_embedding(dim, static_cast<int>(i));
          ASSERT_EQ(add_json(store, doc_json("d" + std::to_string(i), "red sea " + std::to_string(i % 7), e)), SUCCESS);
        }
        store.finalize();
        // Rows scaled one by one after the finalize, and removed ones compacted away.
        std::vector<PreparedDocument> docs(2);
        for (size_t k = 0; k < docs.size(); ++k) {
          docs[k].id = "new" + std::to_string(k);
          docs[k].text = "blue sky";
          docs[k].embedding.assign(dim, k == 0 ? 0.1f : 3e-38f);
          std::string e;
          for (size_t d = 0; d < dim; ++d) e += (d ? "," : "") + std::string(k == 0 ? "0.1" : "3e-38");
          docs[k].metadata_json = "{\"embedding\":[" + e + "]}";
          docs[k].embedding_begin = 13;
          docs[k].embedding_length = e.size() + 2;
        }
        UpsertCounts counts;
        ASSERT_EQ(store.upsert(docs, counts), SUCCESS);
        store.remove("d5");
        store.compact();
        const std::string path = (dir.path / "s").string();
        save_snapshot(store, path);
        uint32_t version = 0;
        std::memcpy(&version, read_file(path).data() + 8, 4);
        EXPECT_EQ(version, text && scan == VectorScan::FLOAT32 ? 2u : 3u);
        const auto opened = open_snapshot(path, 0, 2, scan);
        EXPECT_EQ(opened->scan(), scan);
        expect_equal(store, *opened);
        // The copy read is the copy a build from the opened rows makes.
        if (scan == VectorScan::INT8) {
          const QuantizedMatrix& read = *opened->int8_rows();
          QuantizedMatrix rebuilt(dim, 10000, read.chunk_rows());
          for (size_t slot = 0; slot < opened->slot_count(); ++slot) {
            ASSERT_TRUE(rebuilt.update_row(slot, opened->embedding_row(slot)));
            const size_t c = slot / read.chunk_rows(), at = slot % read.chunk_rows();
            ASSERT_EQ(std::memcmp(read.chunk_codes(c) + at * read.stride(), rebuilt.chunk_codes(c) + at * read.stride(),
                                  read.stride()),
                      0);
            for (auto bound :
                 {&QuantizedMatrix::chunk_scales, &QuantizedMatrix::chunk_errors, &QuantizedMatrix::chunk_norms})
              ASSERT_EQ(std::memcmp((read.*bound)(c) + at, (rebuilt.*bound)(c) + at, sizeof(float)), 0);
          }
        }
        // Another scan than the saved one opens the same store.
        const VectorScan other = scan == VectorScan::INT8 ? VectorScan::FLOAT32 : VectorScan::INT8;
        expect_equal(store, *open_snapshot(path, 0, 2, other));
      }
    }
  }
}

// A view taken of a store with removed documents, saved while later changes
// (new documents, removals of documents it holds) go on with its slots
// frozen, opens as the store at the view's instant compacted and saved does,
// in every mode; runs of removed slots across chunks of rows included.
TEST(Snapshot, AViewSavedBesideLaterChangesEqualsTheStoreAsItWasCompacted) {
  TempDir dir;
  for (const bool text : {true, false}) {
    for (const VectorScan scan : {VectorScan::FLOAT32, VectorScan::INT8}) {
      SCOPED_TRACE(std::to_string(text) + " " + std::to_string(static_cast<int>(scan)));
      const size_t dim = 5;
      auto build = [&](VectorStore& store) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> v(-2, 2);
        for (size_t i = 0; i < 4300; ++i) {
          std::string e;
          for (size_t d = 0; d < dim; ++d) e += (d ? "," : "") + std::to_string(v(rng));
          if (i % 50 == 7) e = tiny_embedding(dim, static_cast<int>(i));
          const std::string json = "{\"id\":\"d" + std::to_string(i) + "\",\"text\":\"red sea " +
                                   std::to_string(i % 7) + (i % 3 == 0 ? " sky" : "") +
                                   "\",\"metadata\":{\"embedding\":[" + e + "],\"g\":" + std::to_string(i % 3) + "}}";
          ASSERT_EQ(add_json(store, json), SUCCESS);
        }
        store.finalize();
        // Scattered, and a run across the first chunk boundary of rows; every document of one term.
        for (size_t i = 0; i < 4300; ++i)
          if (i % 13 == 4 || (i >= 4000 && i < 4200) || i == 0) store.remove("d" + std::to_string(i));
        store.set_bm25_parameters(1.1, 0.6, 0.4);
      };
      VectorStore store(dim, 10000, 3, scan, text), reference(dim, 10000, 3, scan, text);
      build(store);
      build(reference);
      ASSERT_GT(store.removed_count(), 0u);
      const SnapshotView view = snapshot_view(store);
      store.freeze_slots();
      // Changes after the view: new documents (a new term), removals of documents it holds, new parameters.
      std::vector<PreparedDocument> docs(3);
      for (size_t k = 0; k < docs.size(); ++k) {
        docs[k].id = k == 0 ? "d1" : "new" + std::to_string(k);
        docs[k].text = "unseen sky";
        docs[k].embedding.assign(dim, 0.25f * static_cast<float>(k + 1));
        std::string e;
        for (size_t d = 0; d < dim; ++d) e += (d ? "," : "") + std::to_string(0.25 * static_cast<double>(k + 1));
        docs[k].metadata_json = "{\"embedding\":[" + e + "]}";
        docs[k].embedding_begin = 13;
        docs[k].embedding_length = e.size() + 2;
      }
      UpsertCounts counts;
      ASSERT_EQ(store.upsert(docs, counts), SUCCESS);
      for (const char* id : {"d2", "d3", "d4100", "d4299"}) store.remove(id);
      store.set_bm25_parameters(2, 0.5, 0);
      const std::string a = (dir.path / "a").string(), b = (dir.path / "b").string();
      save_snapshot_view(store, view, a, 9);
      store.thaw_slots();
      reference.compact();
      save_snapshot(reference, b, 9);
      const auto from_view = open_snapshot(a, 0, 2, scan);
      expect_equal(*open_snapshot(b, 0, 2, scan), *from_view);
      EXPECT_EQ(from_view->size(), reference.size());
      EXPECT_FALSE(from_view->contains("unseen"));
      EXPECT_TRUE(from_view->contains("d2"));
      EXPECT_FALSE(from_view->contains("d0"));
      EXPECT_TRUE(from_view->query_terms("unseen").size() == 1 && from_view->doc_freq("unseen") == 0);
      // The store itself answers with every later change once thawed.
      EXPECT_FALSE(store.contains("d2"));
      EXPECT_TRUE(store.contains("new2"));
    }
  }
}

TEST(Snapshot, SavingNeedsAFinalizedStoreAndAWritablePlace) {
  TempDir dir;
  VectorStore open(2);
  EXPECT_THROW(save_snapshot(open, (dir.path / "x").string()), SnapshotError);
  VectorStore store(2);
  fill(store, 10, 1);
  const std::string file = dir.file("plain", "not a directory");
  try {
    save_snapshot(store, file + "/x");
    FAIL() << "saved under a file";
  } catch (const SnapshotError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot save snapshot '" + file + "/x'"), std::string::npos) << e.what();
  }
  // A save over an existing snapshot replaces it whole and leaves no temporary file.
  const std::string path = (dir.path / "s").string();
  write_file(path, "old");
  save_snapshot(store, path);
  expect_equal(store, *open_snapshot(path));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) entries += e.path().filename() != "plain";
  EXPECT_EQ(entries, 1u);
}

// A temporary file beside the target is another save's while a lock is held on it, and a dead
// save's leftover once none is: the next save removes only those.
TEST(Snapshot, ASaveRemovesTheTemporaryFilesNoOneHolds) {
  TempDir dir;
  VectorStore store(2);
  fill(store, 10, 2);
  const std::string path = (dir.path / "s.snap").string();
  const std::string held = dir.file(".s.snap.tmp-77-1", std::string(4096, 'x'));
  const std::string dead = dir.file(".s.snap.tmp-78-2", std::string(4096, 'x'));
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  save_snapshot(store, path);
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_FALSE(std::filesystem::exists(dead));
  ::close(fd);
  save_snapshot(store, path);
  EXPECT_FALSE(std::filesystem::exists(held));
  expect_equal(store, *open_snapshot(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
}

TEST(Snapshot, EveryTruncationAndThousandsOfByteFlipsGiveAnErrorOrAnEqualStore) {
  TempDir dir;
  VectorStore store(3);
  fill(store, 12, 5);
  const std::string path = (dir.path / "s").string();
  save_snapshot(store, path);
  const std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), 300u);
  const std::string cut = (dir.path / "cut").string();
  size_t errors = 0;
  size_t mapped_errors = 0, verified_errors = 0;
  for (size_t n = 0; n < bytes.size(); ++n) {
    write_file(cut, bytes.substr(0, n));
    expect_error_or_equal(store, cut, errors);
    expect_error_or_equal(store, cut, verified_errors, VectorScan::FLOAT32, SnapshotOpening{true, true});
    expect_error_or_safe(cut, mapped_errors, VectorScan::FLOAT32);
  }
  EXPECT_EQ(errors, bytes.size());
  EXPECT_EQ(verified_errors, bytes.size());
  EXPECT_EQ(mapped_errors, bytes.size());
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> where(0, bytes.size() - 1);
  std::uniform_int_distribution<int> bit(0, 7);
  errors = verified_errors = mapped_errors = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string flipped = bytes;
    flipped[where(rng)] ^= static_cast<char>(1 << bit(rng));
    if (i % 3 == 0) flipped[where(rng)] = static_cast<char>(rng());
    write_file(cut, flipped);
    expect_error_or_equal(store, cut, errors);
    // Mapped with verify: as the copying open; without, whatever it opens is read safely.
    expect_error_or_equal(store, cut, verified_errors, VectorScan::FLOAT32, SnapshotOpening{true, true});
    expect_error_or_safe(cut, mapped_errors, VectorScan::FLOAT32);
  }
  // Nearly every byte is covered by a checksum; only the gaps that align the
  // sections are not.
  EXPECT_GT(errors, 2400u);
  EXPECT_EQ(verified_errors, errors);
}

// Format 3's sections too: the int8 copy and the original rows.
TEST(Snapshot, EveryTruncationAndByteFlipOfAFormat3FileGivesAnErrorOrAnEqualStore) {
  TempDir dir;
  VectorStore store(3, 100, 2, VectorScan::INT8, false);
  fill(store, 12, 6);
  const std::string path = (dir.path / "s").string();
  save_snapshot(store, path);
  const std::string bytes = read_file(path);
  const std::string cut = (dir.path / "cut").string();
  size_t errors = 0;
  size_t mapped_errors = 0, verified_errors = 0;
  for (size_t n = 0; n < bytes.size(); ++n) {
    write_file(cut, bytes.substr(0, n));
    expect_error_or_equal(store, cut, errors, VectorScan::INT8);
    expect_error_or_equal(store, cut, verified_errors, VectorScan::INT8, SnapshotOpening{true, true});
    expect_error_or_safe(cut, mapped_errors, VectorScan::INT8);
  }
  EXPECT_EQ(errors, bytes.size());
  EXPECT_EQ(verified_errors, bytes.size());
  EXPECT_EQ(mapped_errors, bytes.size());
  std::mt19937 rng(12);
  std::uniform_int_distribution<size_t> where(0, bytes.size() - 1);
  std::uniform_int_distribution<int> bit(0, 7);
  errors = verified_errors = mapped_errors = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string flipped = bytes;
    flipped[where(rng)] ^= static_cast<char>(1 << bit(rng));
    write_file(cut, flipped);
    const VectorScan scan = i % 2 == 0 ? VectorScan::INT8 : VectorScan::FLOAT32;
    expect_error_or_equal(store, cut, errors, scan);
    expect_error_or_equal(store, cut, verified_errors, scan, SnapshotOpening{true, true});
    expect_error_or_safe(cut, mapped_errors, scan);
  }
  EXPECT_GT(errors, 2400u);
  EXPECT_EQ(verified_errors, errors);
}

TEST(Snapshot, ForeignAndNewerFilesAreNamedForWhatTheyAre) {
  TempDir dir;
  VectorStore store(2);
  fill(store, 8, 2);
  const std::string path = (dir.path / "s").string();
  save_snapshot(store, path);
  std::string bytes = read_file(path);
  auto message_of = [](const std::string& p) -> std::string {
    try {
      open_snapshot(p);
    } catch (const SnapshotError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message_of(dir.file("foreign.json", "{\"id\":\"a\"}")),
            "Cannot open snapshot '" + (dir.path / "foreign.json").string() + "': it is not a hybridstore snapshot");
  EXPECT_NE(message_of((dir.path / "missing").string()).find("cannot open it: No such file or directory"),
            std::string::npos);
  EXPECT_NE(message_of(dir.path.string()).find("not a regular file"), std::string::npos);
  // Version 4, with the header's checksum made right.
  std::string newer = bytes;
  const uint32_t version = 4;
  std::memcpy(&newer[8], &version, 4);
  const uint32_t crc = crc32c(0, newer.data(), 124);
  std::memcpy(&newer[124], &crc, 4);
  write_file(path, newer);
  EXPECT_NE(message_of(path).find("written by a newer version of hybridstore (format 4; this version reads format 3)"),
            std::string::npos);
  write_file(path, bytes + "x");
  EXPECT_NE(message_of(path).find("1 bytes after its end"), std::string::npos);
  write_file(path, bytes.substr(0, bytes.size() - 1));
  EXPECT_NE(message_of(path).find("truncated"), std::string::npos);
  // Capacity below the documents held.
  write_file(path, bytes);
  EXPECT_THROW(open_snapshot(path, 3), SnapshotError);
  EXPECT_EQ(open_snapshot(path, 50)->capacity(), 50u);
}
