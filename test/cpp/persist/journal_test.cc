// Durable stores: the checkpoint that runs on a thread of its own while
// changes and searches go on, and what a reopen then holds.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "persist/journal.h"
#include "persist/snapshot.h"
#include "test_util.h"

namespace {

constexpr size_t DIM = 6;

std::string random_json(std::mt19937& rng, const std::string& id, int version) {
  static const char* WORDS[] = {"red", "fox", "sky", "sea", "the", "blue", "cat", "dog", "owl"};
  std::uniform_int_distribution<int> word(0, 8), length(0, 5), digit(-3, 3);
  std::string text;
  for (int i = length(rng); i > 0; --i) text += std::string(text.empty() ? "" : " ") + WORDS[word(rng)];
  std::string embedding;
  for (size_t j = 0; j < DIM; ++j) embedding += (j ? "," : "") + std::to_string(digit(rng) / 2.0);
  return "{\"id\":\"" + id + "\",\"text\":\"" + text + "\",\"metadata\":{\"embedding\":[" + embedding +
         "],\"v\":" + std::to_string(version) + "}}";
}

// A gate the checkpoint's thread waits at, before it writes, while the test holds it shut.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool shut = false;
  std::atomic<int> waited{0};
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    if (shut) waited.fetch_add(1);
    changed.wait(lock, [&] { return !shut; });
  }
  void set(bool s) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      shut = s;
    }
    changed.notify_all();
  }
};

struct Model {
  std::map<std::string, std::string> docs;  // id -> its JSON
};

// The documents (id, text, metadata) in slot order, and the best vector and keyword results.
std::vector<std::string> contents(VectorStore& store) {
  std::vector<std::string> out;
  for (size_t s = store.next_stored(0); s < store.slot_count(); s = store.next_stored(s + 1)) {
    const DocumentEntry e = store.get_entry(s);
    out.push_back(std::string(e.id) + "|" + std::string(e.text) + "|" + std::string(e.metadata_json));
  }
  return out;
}

std::vector<std::string> searches(VectorStore& store) {
  std::vector<std::string> out;
  const float query[DIM] = {0.5f, -1, 0.25f, 1, 0, -0.5f};
  for (const auto& [score, slot] : store.search(query, 8, static_cast<const SlotSet*>(nullptr)))
    out.push_back(std::string(store.get_entry(slot).id) + ":" + std::to_string(score));
  for (const auto& [slot, score] :
       store.search_bm25(store.query_terms("red fox sea"), 8, static_cast<const SlotSet*>(nullptr)))
    out.push_back(std::string(store.get_entry(slot).id) + ":" + std::to_string(score));
  return out;
}

}  // namespace

// The change that takes the journal past its size starts the checkpoint and
// returns; changes (upserts of new and stored ids, removes of documents the
// snapshot holds, BM25 parameters) and searches go on while its thread
// waits and then writes; the journal then starts again from the records
// after the snapshot's, and a reopen holds every change.
TEST(DurableCheckpoint, ChangesAndSearchesGoOnWhileTheSnapshotIsWritten) {
  TempDir dir;
  const std::string path = (dir.path / "s.hyb").string();
  for (JournalSync sync : {JournalSync::OS, JournalSync::ALWAYS}) {
    SCOPED_TRACE(sync == JournalSync::OS ? "sync os" : "sync always");
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".journal");
    DurableOptions options;
    options.sync = sync;
    options.checkpoint_bytes = 3000;
    options.log = false;
    Gate gate;
    auto durable = DurableStore::open(
        path, options, [&](uint64_t& sequence) { return open_snapshot(path, 0, 2, VectorScan::FLOAT32, &sequence); },
        [] { return std::make_unique<VectorStore>(DIM, 5000, 2); });
    durable->before_background_write = [&] { gate.pass(); };
    VectorStore& store = *durable->store();
    // The same changes, made to a store without a journal.
    VectorStore mirror(DIM, 5000, 2);
    mirror.finalize();
    std::mt19937 rng(sync == JournalSync::OS ? 5 : 6);
    std::uniform_int_distribution<int> id(0, 49), kind(0, 9), batch(1, 4), bulk(0, 2999);
    int checkpoints = 0, during = 0;
    bool was_running = false;
    auto step = [&](int i) {
      const int k = kind(rng);
      if (k < 6) {
        std::vector<PreparedDocument> docs, same;
        for (int j = batch(rng); j > 0; --j) {
          const std::string json = random_json(rng, "d" + std::to_string(id(rng)), i);
          docs.push_back(prepare(store, json));
          same.push_back(prepare(mirror, json));
        }
        UpsertCounts a, b;
        ASSERT_EQ(durable->upsert(docs, a), SUCCESS);
        ASSERT_EQ(mirror.upsert(same, b), SUCCESS);
        EXPECT_EQ(a.added, b.added);
        EXPECT_EQ(a.replaced, b.replaced);
      } else if (k < 9) {
        std::vector<std::string> ids{"d" + std::to_string(id(rng)), "d" + std::to_string(id(rng)),
                                     "bulk" + std::to_string(bulk(rng))};
        size_t removed = 0;
        for (const std::string& x : ids) removed += mirror.remove(x);
        EXPECT_EQ(durable->remove(ids), removed);
      } else if (i % 2 == 0) {
        // Refused once journaled: its record is taken back, and the next one written where it was.
        std::vector<PreparedDocument> docs{prepare(store, random_json(rng, "bad", i))};
        docs[0].embedding.push_back(1);
        UpsertCounts a;
        EXPECT_EQ(durable->upsert(docs, a), EMBEDDING_DIMENSION_MISMATCH);
      } else {
        const double k1 = 1 + (i % 5) * 0.1;
        durable->set_bm25_parameters(k1, 0.7, 0.5);
        mirror.set_bm25_parameters(k1, 0.7, 0.5);
      }
      EXPECT_EQ(searches(store), searches(mirror));
      const bool running = durable->checkpoint_running();
      if (running) ++during;
      if (was_running && !running) ++checkpoints;
      was_running = running;
    };
    {
      // Enough documents that the snapshot takes a while to write.
      std::vector<PreparedDocument> docs, same;
      for (int b = 0; b < 3000; ++b) {
        const std::string json = random_json(rng, "bulk" + std::to_string(b), 0);
        docs.push_back(prepare(store, json));
        same.push_back(prepare(mirror, json));
      }
      UpsertCounts a, b;
      ASSERT_EQ(durable->upsert(docs, a), SUCCESS);
      ASSERT_EQ(mirror.upsert(same, b), SUCCESS);
    }
    int i = 0;
    for (; i < 150; ++i) step(i);
    // Shut: the next checkpoint waits before writing, and changes go on beside it.
    gate.set(true);
    while (gate.waited.load() == 0 && i < 2000) step(i++);
    ASSERT_EQ(gate.waited.load(), 1);
    ASSERT_TRUE(durable->checkpoint_running());
    const int held = i;
    for (; i < held + 60; ++i) step(i);
    EXPECT_TRUE(durable->checkpoint_running());
    // Open: it writes while changes go on, and the next change after it is done finishes it.
    gate.set(false);
    while (durable->checkpoint_running() && i < held + 100000) step(i++);
    EXPECT_FALSE(durable->checkpoint_running());
    for (int end = i + 100; i < end; ++i) step(i);
    EXPECT_GE(checkpoints, 1);
    EXPECT_GT(during, 60);
    EXPECT_EQ(durable->checkpoint_error(), "");
    const std::vector<std::string> expected = contents(mirror);
    EXPECT_EQ(contents(store), expected);
    durable->close();
    durable.reset();
    // No leftovers once closed: the snapshot renamed, the new journal too.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "s.hyb" || name == "s.hyb.journal") << name;
    }

    auto reopened = DurableStore::open(
        path, options, [&](uint64_t& sequence) { return open_snapshot(path, 0, 2, VectorScan::FLOAT32, &sequence); },
        nullptr);
    EXPECT_EQ(contents(*reopened->store()), expected);
    EXPECT_EQ(searches(*reopened->store()), searches(mirror));
    reopened->close();
  }
}

// An upsert that needs the store compacted (at its capacity) waits for the
// running checkpoint; close() waits for one too, and the journal then holds
// only what the snapshot does not.
TEST(DurableCheckpoint, CompactionAndCloseWaitForTheRunningCheckpoint) {
  TempDir dir;
  const std::string path = (dir.path / "s.hyb").string();
  DurableOptions options;
  options.sync = JournalSync::OS;
  options.checkpoint_bytes = 200;
  options.log = false;
  auto open = [&] {
    return DurableStore::open(
        path, options, [&](uint64_t& sequence) { return open_snapshot(path, 0, 1, VectorScan::FLOAT32, &sequence); },
        [] { return std::make_unique<VectorStore>(DIM, 12, 1); });
  };
  auto durable = open();
  std::atomic<bool> slow{true};
  std::atomic<int> writes{0};
  durable->before_background_write = [&] {
    while (slow.load()) std::this_thread::yield();
    writes.fetch_add(1);
  };
  std::mt19937 rng(3);
  std::map<std::string, std::string> expected;
  auto batch = [&](int from, int to, int version) {
    std::vector<PreparedDocument> docs;
    for (int i = from; i < to; ++i) {
      const std::string json = random_json(rng, "d" + std::to_string(i), version);
      docs.push_back(prepare(*durable->store(), json));
      expected["d" + std::to_string(i)] = docs.back().metadata_json;
    }
    UpsertCounts counts;
    return durable->upsert(docs, counts);
  };
  ASSERT_EQ(batch(0, 10, 1), SUCCESS);
  ASSERT_TRUE(durable->checkpoint_running());
  // Beside it: a new document in the last free slots but one.
  ASSERT_EQ(batch(10, 11, 1), SUCCESS);
  EXPECT_TRUE(durable->checkpoint_running());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    slow.store(false);
  });
  // Five replacements need five slots: the removed documents go first, once the checkpoint is done.
  ASSERT_EQ(batch(0, 5, 2), SUCCESS);
  EXPECT_GE(writes.load(), 1);
  EXPECT_EQ(durable->store()->size(), 11u);
  ASSERT_EQ(batch(5, 6, 2), SUCCESS);
  durable->close();
  release.join();
  EXPECT_FALSE(durable->checkpoint_running());
  durable.reset();
  struct stat st;
  ASSERT_EQ(stat((path + ".journal").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1000);
  auto reopened = open();
  std::map<std::string, std::string> got;
  VectorStore& store = *reopened->store();
  for (size_t s = store.next_stored(0); s < store.slot_count(); s = store.next_stored(s + 1))
    got[std::string(store.get_entry(s).id)] = std::string(store.get_entry(s).metadata_json);
  EXPECT_EQ(got, expected);
  reopened->close();
}

// A checkpoint asked for (checkpointAsync's): waited for on another thread, as
// the host's pool does, while changes go on; its snapshot holds what was made
// before it, the swap holds the rest, and its failure is the caller's (no
// line, the automatic checkpoint's state untouched).
TEST(DurableCheckpoint, RequestedCheckpointIsWaitedForOnAnotherThreadWhileChangesGoOn) {
  TempDir dir;
  const std::string path = (dir.path / "s.hyb").string();
  DurableOptions options;
  options.sync = JournalSync::OS;
  options.log = false;
  auto open = [&] {
    return DurableStore::open(
        path, options, [&](uint64_t& sequence) { return open_snapshot(path, 0, 2, VectorScan::FLOAT32, &sequence); },
        [] { return std::make_unique<VectorStore>(DIM, 500, 2); });
  };
  auto durable = open();
  Gate gate;
  std::atomic<bool> fail{false};
  durable->before_background_write = [&] {
    gate.pass();
    if (fail.load()) throw SnapshotError("Cannot save snapshot: writing failed");
  };
  std::mt19937 rng(8);
  auto upsert = [&](int from, int to) {
    std::vector<PreparedDocument> docs;
    for (int i = from; i < to; ++i)
      docs.push_back(prepare(*durable->store(), random_json(rng, "d" + std::to_string(i), 1)));
    UpsertCounts counts;
    return durable->upsert(docs, counts);
  };
  ASSERT_EQ(upsert(0, 40), SUCCESS);
  gate.set(true);
  auto job = durable->start_requested_checkpoint();
  ASSERT_TRUE(durable->checkpoint_running());
  std::string error = "unset";
  bool snapshot_failed = true;
  std::thread waiter([&] { error = DurableStore::wait_written(*job, snapshot_failed); });
  for (int i = 40; i < 60; ++i) ASSERT_EQ(upsert(i, i + 1), SUCCESS);
  EXPECT_EQ(durable->remove(std::vector<std::string>{"d0", "d41"}), 2u);
  gate.set(false);
  waiter.join();
  EXPECT_EQ(error, "");
  EXPECT_FALSE(snapshot_failed);
  EXPECT_TRUE(durable->finish_checkpoint());
  EXPECT_FALSE(durable->checkpoint_running());
  EXPECT_EQ(open_snapshot(path)->size(), 40u);
  const std::vector<std::string> before = contents(*durable->store());

  // A failure: reported to the waiter only; changes go on, and nothing is lost.
  fail.store(true);
  job = durable->start_requested_checkpoint();
  ASSERT_EQ(upsert(60, 61), SUCCESS);
  error = DurableStore::wait_written(*job, snapshot_failed);
  EXPECT_NE(error.find("writing failed"), std::string::npos);
  EXPECT_TRUE(snapshot_failed);
  EXPECT_TRUE(durable->finish_checkpoint());
  EXPECT_EQ(durable->checkpoint_error(), "");
  EXPECT_EQ(open_snapshot(path)->size(), 40u);
  fail.store(false);
  std::vector<std::string> all = contents(*durable->store());
  EXPECT_EQ(all.size(), before.size() + 1);
  durable->close();
  durable.reset();
  auto again = open();
  EXPECT_EQ(contents(*again->store()), all);
  again->close();
}
