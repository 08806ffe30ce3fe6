// The thread pool: every chunk runs once, worker numbers, nested and concurrent calls, exceptions, held-back helpers,
// detached tasks, and which thread starts on which chunks.
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread_pool.h"
#include "search/search.h"
#include "test_util.h"

using namespace hybridstore;

namespace {

using hybridstore::parallel_for;
namespace hooks = hybridstore::test_hooks;

// Counts, per chunk, how often it ran, and checks each worker number.
struct Tally {
  std::vector<std::atomic<int>> runs;
  std::atomic<int> bad_worker{0};
  unsigned max_workers;

  Tally(size_t chunks, unsigned max_workers) : runs(chunks), max_workers(max_workers) {}
  void operator()(size_t chunk, unsigned worker) {
    runs[chunk].fetch_add(1);
    if (worker >= max_workers) bad_worker.fetch_add(1);
  }
  bool every_chunk_once() const {
    for (const auto& r : runs)
      if (r.load() != 1) return false;
    return true;
  }
};

// Restores the pool's defaults when a test ends, however it ends.
struct PoolDefaults {
  ~PoolDefaults() {
    hooks::delay_helpers(std::chrono::microseconds(0));
    hooks::cap_workers(0);
    hooks::set_worker_cost(0);
    hooks::restart_pool(~0u);
  }
};

TEST(ThreadPool, EveryChunkRunsExactlyOnce) {
  struct Case {
    size_t chunks;
    unsigned max_workers;
  };
  const unsigned hw = hybridstore::hardware_threads();
  for (const Case& c : {Case{0, 4}, Case{1, 4}, Case{7, 1}, Case{5, 64}, Case{1000, 16}, Case{20000, hw}, Case{3, 0}}) {
    Tally tally(c.chunks, std::max(c.max_workers, 1u));
    parallel_for(c.chunks, c.max_workers, [&](size_t chunk, unsigned worker) { tally(chunk, worker); });
    EXPECT_TRUE(tally.every_chunk_once()) << c.chunks << " chunks, " << c.max_workers << " workers";
    EXPECT_EQ(tally.bad_worker.load(), 0) << c.chunks << " chunks, " << c.max_workers << " workers";
  }
}

TEST(ThreadPool, NoTwoBodiesRunningAtOnceShareAWorkerNumber) {
  const unsigned workers = std::max(4u, hybridstore::hardware_threads());
  std::vector<std::atomic<bool>> busy(workers);
  std::atomic<int> clashes{0};
  std::vector<std::atomic<int>> used(workers);
  for (int round = 0; round < 20; ++round) {
    parallel_for(200, workers, [&](size_t, unsigned worker) {
      if (busy[worker].exchange(true)) clashes.fetch_add(1);
      used[worker].fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      busy[worker].store(false);
    });
  }
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_GT(used[0].load(), 0);  // the caller always works
}

TEST(ThreadPool, ConcurrentCallersEachGetTheirOwnChunks) {
  constexpr int CALLERS = 6, CALLS = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < CALLERS; ++t) {
    callers.emplace_back([&, t] {
      for (int call = 0; call < CALLS; ++call) {
        const size_t chunks = 1 + static_cast<size_t>((t * 37 + call * 11) % 300);
        Tally tally(chunks, 8);
        parallel_for(chunks, 8, [&](size_t chunk, unsigned worker) { tally(chunk, worker); });
        if (!tally.every_chunk_once() || tally.bad_worker.load() != 0) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ThreadPool, NestedCallsRunInlineOnTheCallingWorker) {
  std::atomic<int> inner_runs{0}, moved{0}, inner_not_zero{0};
  parallel_for(64, 8, [&](size_t, unsigned) {
    const std::thread::id me = std::this_thread::get_id();
    parallel_for(10, 8, [&](size_t, unsigned worker) {
      inner_runs.fetch_add(1);
      if (std::this_thread::get_id() != me) moved.fetch_add(1);
      if (worker != 0) inner_not_zero.fetch_add(1);
    });
  });
  EXPECT_EQ(inner_runs.load(), 640);
  EXPECT_EQ(moved.load(), 0);
  EXPECT_EQ(inner_not_zero.load(), 0);
}

TEST(ThreadPool, FirstExceptionReachesTheCallerAndTheRestStopClaiming) {
  constexpr size_t CHUNKS = 100000;
  std::atomic<size_t> ran{0};
  try {
    parallel_for(CHUNKS, 8, [&](size_t chunk, unsigned) {
      ran.fetch_add(1);
      if (chunk == 3) throw std::runtime_error("chunk 3 failed");
      std::this_thread::sleep_for(std::chrono::microseconds(1));
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk 3 failed");
  }
  EXPECT_LT(ran.load(), CHUNKS);

  // Every chunk throws: one exception comes out, and the call still returns.
  std::atomic<int> thrown{0};
  EXPECT_THROW(parallel_for(500, 8,
                            [&](size_t chunk, unsigned) {
                              thrown.fetch_add(1);
                              throw std::out_of_range(std::to_string(chunk));
                            }),
               std::out_of_range);
  EXPECT_GE(thrown.load(), 1);

  // Serial and nested paths throw too, and the pool is fine afterwards.
  EXPECT_THROW(parallel_for(5, 1, [](size_t, unsigned) { throw std::logic_error("serial"); }), std::logic_error);
  Tally tally(1000, 8);
  parallel_for(1000, 8, [&](size_t chunk, unsigned worker) { tally(chunk, worker); });
  EXPECT_TRUE(tally.every_chunk_once());
}

TEST(ThreadPool, WithoutHelpersEverythingRunsOnTheCaller) {
  PoolDefaults restore;
  for (unsigned helpers : {0u, 2u}) {
    hooks::restart_pool(helpers);
    const std::thread::id me = std::this_thread::get_id();
    std::vector<std::atomic<int>> per_worker(16);
    std::atomic<int> elsewhere{0};
    Tally tally(2000, 16);
    parallel_for(2000, 16, [&](size_t chunk, unsigned worker) {
      tally(chunk, worker);
      per_worker[worker].fetch_add(1);
      if (std::this_thread::get_id() != me) elsewhere.fetch_add(1);
    });
    EXPECT_TRUE(tally.every_chunk_once()) << helpers;
    EXPECT_LE(hooks::helpers_started(), helpers);
    for (unsigned w = helpers + 1; w < 16; ++w)
      EXPECT_EQ(per_worker[w].load(), 0) << helpers << " helpers, worker " << w;
    if (helpers == 0) EXPECT_EQ(elsewhere.load(), 0);
  }
}

TEST(ThreadPool, HeldBackHelpersDoNotHoldUpTheCall) {
  PoolDefaults restore;
  // Start the helpers, then make every one that joins a job wait before claiming.
  parallel_for(1000, hybridstore::hardware_threads(), [](size_t, unsigned) {});
  hooks::delay_helpers(std::chrono::milliseconds(300));
  for (int call = 0; call < 3; ++call) {
    Tally tally(64, hybridstore::hardware_threads());
    std::atomic<int> on_helpers{0};
    parallel_for(64, hybridstore::hardware_threads(), [&](size_t chunk, unsigned worker) {
      tally(chunk, worker);
      if (worker != 0) on_helpers.fetch_add(1);
    });
    EXPECT_TRUE(tally.every_chunk_once());
    EXPECT_EQ(on_helpers.load(), 0);  // the caller did all of it
  }
  // The late helpers now wake to finished jobs and must leave them alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  hooks::delay_helpers(std::chrono::microseconds(0));
  Tally tally(5000, 8);
  parallel_for(5000, 8, [&](size_t chunk, unsigned worker) { tally(chunk, worker); });
  EXPECT_TRUE(tally.every_chunk_once());
}

// Helpers that joined a call and were held back still share it after the caller has caught its exception and
// read it; the exception must be the caller's alone by then, not freed later by a helper (which
// ThreadSanitizer reports as a race with the caller's read).
TEST(ThreadPool, ACaughtExceptionIsTheCallersAlone) {
  PoolDefaults restore;
  parallel_for(1000, hybridstore::hardware_threads(), [](size_t, unsigned) {});
  hooks::delay_helpers(std::chrono::milliseconds(100));
  for (int call = 0; call < 3; ++call) {
    try {
      parallel_for(64, hybridstore::hardware_threads(), [](size_t chunk, unsigned) {
        // Time for the helpers to join before the call fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw std::runtime_error("chunk " + std::to_string(chunk) + " failed");
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("chunk ", 0), 0u) << e.what();
    }
  }
  // The held-back helpers wake to the finished calls and let go of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

TEST(ThreadPool, SearchesAndFinalizeCompleteWhileHelpersAreHeldBack) {
  PoolDefaults restore;
  hooks::set_worker_cost(1024);  // many workers even for this small store
  auto build = [] {
    auto store = std::make_unique<VectorStore>(8);
    for (int i = 0; i < 2000; ++i) {
      std::string v;
      for (int j = 0; j < 8; ++j) v += (j ? "," : "") + std::to_string(((i * 7 + j * 13) % 17) - 8);
      EXPECT_EQ(add_json(*store, doc_json("d" + std::to_string(i), i % 3 ? "river stone" : "river", v)), SUCCESS);
    }
    return store;
  };
  auto reference = build();
  reference->finalize();
  const float q[8] = {0.1f, -0.3f, 0.2f, 0.5f, -0.1f, 0.0f, 0.4f, -0.2f};
  const auto vec = reference->search(q, 20);
  const auto bm25 = reference->search_bm25({"stone"}, 20);
  const auto hybrid = reference->search_hybrid(q, {"river"}, 0.5, 0.5, 20);

  hooks::delay_helpers(std::chrono::milliseconds(200));
  auto store = build();
  store->finalize();
  for (size_t i = 0; i < store->size(); ++i)
    for (size_t j = 0; j < 8; ++j) ASSERT_EQ(store->get_entry(i).embedding[j], reference->get_entry(i).embedding[j]);
  EXPECT_EQ(store->search(q, 20), vec);
  EXPECT_EQ(store->search_bm25({"stone"}, 20), bm25);
  EXPECT_EQ(store->search_hybrid(q, {"river"}, 0.5, 0.5, 20), hybrid);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

TEST(ThreadPool, WorkersGrowAsTheSquareRootOfTheBytesToRead) {
  struct Case {
    size_t bytes;
    unsigned cap, workers;
  };
  hooks::set_worker_cost(1000);
  for (const Case& c : {Case{0, 8, 1}, Case{3999, 8, 1}, Case{4000, 8, 2}, Case{8999, 8, 2}, Case{9000, 8, 3},
                        Case{1000000, 8, 8}, Case{1000000, 1, 1}, Case{5000, 0, 1}})
    EXPECT_EQ(hybridstore::workers_for(c.bytes, c.cap), c.workers) << c.bytes << " bytes, cap " << c.cap;
  hooks::set_worker_cost(0);
  EXPECT_EQ(hybridstore::workers_for(100 * 1544, 16), 1u);  // 100 documents of 384 floats: the caller alone
  EXPECT_EQ(hybridstore::workers_for(100000 * 1544, 15), 15u);
}

}  // namespace

// Waits until pred() holds or a generous deadline passes; true if it held.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ThreadPool, DetachedTasksRunOffTheCallerAndMayRunParallelLoops) {
  PoolDefaults restore;
  hooks::set_worker_cost(1);
  const std::thread::id me = std::this_thread::get_id();
  constexpr int TASKS = 40;
  std::atomic<int> done{0}, on_caller{0}, wrong{0};
  for (int t = 0; t < TASKS; ++t) {
    ASSERT_TRUE(run_detached([&] {
      if (std::this_thread::get_id() == me) on_caller.fetch_add(1);
      Tally tally(500, 4);
      parallel_for(500, 4, [&](size_t chunk, unsigned worker) { tally(chunk, worker); });
      if (!tally.every_chunk_once() || tally.bad_worker.load() != 0) wrong.fetch_add(1);
      done.fetch_add(1);
    }));
  }
  // The caller's own loops go on meanwhile.
  Tally tally(1000, 8);
  parallel_for(1000, 8, [&](size_t chunk, unsigned worker) { tally(chunk, worker); });
  EXPECT_TRUE(tally.every_chunk_once());
  ASSERT_TRUE(eventually([&] { return done.load() == TASKS; }));
  EXPECT_EQ(on_caller.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ThreadPool, DetachedTasksWaitForABusyHelperAndRefuseWithoutOne) {
  PoolDefaults restore;
  hooks::restart_pool(1);
  std::atomic<bool> release{false};
  std::atomic<int> order{0}, first{-1}, second{-1};
  ASSERT_TRUE(run_detached([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    first = order.fetch_add(1);
  }));
  ASSERT_TRUE(run_detached([&] { second = order.fetch_add(1); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(second.load(), -1) << "the one helper is busy";
  release = true;
  ASSERT_TRUE(eventually([&] { return second.load() != -1; }));
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);

  hooks::restart_pool(0);
  bool ran = false;
  EXPECT_FALSE(run_detached([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ThreadPool, EachThreadStartsOnItsOwnSliceOfTheChunks) {
  if (hardware_threads() < 4) GTEST_SKIP() << "needs three helpers";
  PoolDefaults restore;
  hooks::restart_pool(3);
  // Chunks [4i, 4i + 4) are the slice of pool index i; each body waits until
  // all four threads run, so nobody finishes its own slice and steals early.
  constexpr size_t CHUNKS = 16;
  std::vector<std::atomic<int>> first_chunk_of(4);
  for (auto& f : first_chunk_of) f = -1;
  std::atomic<int> arrived{0};
  std::atomic<int> wrong{0};
  parallel_for(CHUNKS, 4, [&](size_t chunk, unsigned) {
    const unsigned index = hooks::thread_index();
    if (index >= 4) {
      wrong.fetch_add(1);
      return;
    }
    int expected = -1;
    if (first_chunk_of[index].compare_exchange_strong(expected, static_cast<int>(chunk))) {
      arrived.fetch_add(1);
      eventually([&] { return arrived.load() == 4; });
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(arrived.load(), 4) << "three helpers joined";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(first_chunk_of[i].load(), 4 * i) << "thread " << i;
}

TEST(ThreadPool, AJobWhoseHelpersAreBusyIsJoinedByTheOthers) {
  if (hardware_threads() < 3) GTEST_SKIP() << "needs two helpers";
  PoolDefaults restore;
  hooks::restart_pool(2);
  parallel_for(3, 3, [](size_t, unsigned) {});  // starts helpers 1 and 2
  ASSERT_TRUE(eventually([] { return hooks::helpers_started() == 2; }));
  // Keep helper 1 busy: the only one whose slice a two-worker job has.
  std::atomic<bool> release{false};
  std::atomic<unsigned> holder{0};
  for (int attempt = 0; attempt < 200 && holder.load() != 1; ++attempt) {
    std::atomic<bool> started{false};
    ASSERT_TRUE(run_detached([&] {
      const unsigned index = hooks::thread_index();
      if (index == 1) holder = 1;
      started = true;
      if (index == 1)
        while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  ASSERT_EQ(holder.load(), 1u);
  const std::thread::id me = std::this_thread::get_id();
  std::atomic<bool> helped{false};
  parallel_for(8, 2, [&](size_t, unsigned) {
    if (std::this_thread::get_id() != me) {
      helped = true;
      return;
    }
    eventually([&] { return helped.load(); });
  });
  release = true;
  EXPECT_TRUE(helped.load()) << "helper 2 took the busy helper's place";
}

// Plain threads and detached tasks (which run on the helpers themselves) call at once, with few
// helpers, so that a job's own helpers are often busy elsewhere; some calls fail part way, some
// nest. Every call ends, runs each chunk at most once (exactly once when nothing threw) and never
// lets two running bodies share a worker number.
TEST(ThreadPool, MixedCallersOnFewHelpersLoseNoChunkAndNeverHang) {
  if (hardware_threads() < 3) GTEST_SKIP() << "needs two helpers";
  PoolDefaults restore;
  std::atomic<int> wrong{0}, calls{0};
  auto caller = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int call = 0; call < 150; ++call) {
      const size_t chunks = 1 + rng() % 200;
      const unsigned workers = 2 + rng() % 7;
      const size_t fail_at = rng() % 4 == 0 ? rng() % chunks : SIZE_MAX;
      const bool nest = rng() % 5 == 0;
      Tally tally(chunks, workers);
      std::vector<std::atomic<bool>> busy(workers);
      bool threw = false;
      try {
        parallel_for(chunks, workers, [&](size_t chunk, unsigned worker) {
          if (worker < workers && busy[worker].exchange(true)) wrong.fetch_add(1);
          tally(chunk, worker);
          if (nest) parallel_for(3, 4, [](size_t, unsigned) {});
          if (worker < workers) busy[worker].store(false);
          if (chunk == fail_at) throw std::runtime_error("failed");
        });
      } catch (const std::runtime_error&) {
        threw = true;
      }
      if (threw != (fail_at != SIZE_MAX) || tally.bad_worker.load() != 0) wrong.fetch_add(1);
      for (size_t c = 0; c < chunks; ++c) {
        const int runs = tally.runs[c].load();
        if (runs > 1 || (fail_at == SIZE_MAX && runs != 1) || (c == fail_at && runs != 1)) wrong.fetch_add(1);
      }
      calls.fetch_add(1);
    }
  };
  for (unsigned helpers : {2u, 5u}) {
    hooks::restart_pool(helpers);
    hooks::set_worker_cost(1);
    calls = 0;
    constexpr int THREADS = 3, TASKS = 4;
    for (int t = 0; t < TASKS; ++t) ASSERT_TRUE(run_detached([&, t] { caller(100 + t); }));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(caller, 200 + t);
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(eventually([&] { return calls.load() == (THREADS + TASKS) * 150; })) << helpers << " helpers";
    EXPECT_EQ(wrong.load(), 0) << helpers << " helpers";
  }
}
