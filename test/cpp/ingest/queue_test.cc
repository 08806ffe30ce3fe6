// The loader's work queue: where items sit, and how pushers and takers wait, sleep and stop.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/loader.h"

using namespace hybridstore;

namespace {
// Passed as the stop flag by tests that end through done alone.
const std::atomic<bool> never{false};
}  // namespace

// The first eight positions lie 8 slots apart, which is 64 bytes with 8-byte pointers; position 8
// comes back to slot 1, and position 1024 wraps to slot 0.
TEST(WorkQueue, SlotOfSpreadsNeighboursOverCacheLines) {
  const size_t expected[8] = {0, 8, 16, 24, 32, 40, 48, 56};
  for (int p = 0; p < 8; ++p) EXPECT_EQ(WorkQueue::slot_of(p), expected[p]) << p;
  EXPECT_EQ(WorkQueue::slot_of(8), 1u);
  EXPECT_EQ(WorkQueue::slot_of(64), 64u);
  EXPECT_EQ(WorkQueue::slot_of(1024), 0u);
  std::vector<bool> used(1024);
  for (int p = 0; p < 1024; ++p) used[WorkQueue::slot_of(p)] = true;
  // 1024 positions fill all 1024 slots, so no two of them share one; a collision would leave some
  // slot unused.
  EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](bool b) { return b; }));
}

TEST(WorkQueue, FullQueueMakesThePusherWaitForATake) {
  auto queue = std::make_unique<WorkQueue>();
  std::vector<int> items(1100);
  for (int i = 0; i < 1024; ++i) queue->push(&items[i], never);
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    // All 1024 slots are taken, so this push can return only after a take frees one.
    queue->push(&items[1024], never);
    pushed = true;
  });
  // Gives the pusher time to go wrong. A slow start cannot fail the test, since pushed is false
  // then too.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pushed.load());
  std::atomic<bool> done{false};
  EXPECT_EQ(queue->take(done, never), &items[0]);
  pusher.join();
  EXPECT_TRUE(pushed.load());
  // A single taker gets the items in the order they were pushed, the late one last.
  for (int i = 1; i <= 1024; ++i) ASSERT_EQ(queue->take(done, never), &items[i]) << i;
  done = true;
  // Null needs both done and an empty queue; the flag is set only after the last item is out.
  EXPECT_EQ(queue->take(done, never), nullptr);
}

TEST(WorkQueue, ManyTakersTakeEveryItemExactlyOnceAndStop) {
  auto queue = std::make_unique<WorkQueue>();
  constexpr int ITEMS = 50000;
  constexpr int TAKERS = 6;
  std::vector<int> items(ITEMS);
  std::vector<std::atomic<int>> taken(ITEMS);
  std::atomic<bool> done{false};
  std::vector<std::thread> takers;
  for (int t = 0; t < TAKERS; ++t) {
    takers.emplace_back([&] {
      while (void* p = queue->take(done, never)) taken[static_cast<int*>(p) - items.data()]++;
    });
  }
  // 50000 items pass through 1024 slots, so the slots are reused more than 48 times.
  for (int i = 0; i < ITEMS; ++i) queue->push(&items[i], never);
  // Set after the last push and before wake_all, so that a woken taker finds the flag set and does
  // not go back to sleep.
  done = true;
  queue->wake_all();
  for (auto& th : takers) th.join();
  for (int i = 0; i < ITEMS; ++i) ASSERT_EQ(taken[i].load(), 1) << i;
}

// Takers of an empty queue sleep: eight of them used to keep eight cores busy.
TEST(WorkQueue, IdleTakersSleep) {
  auto queue = std::make_unique<WorkQueue>();
  std::atomic<bool> done{false}, stop{false};
  std::atomic<int> taken{0};
  std::vector<int> items(100);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&] {
      while (queue->take(done, stop) != nullptr) taken.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Read before the first push, so only the idle time is measured. RUSAGE_SELF covers all threads
  // of the process.
  getrusage(RUSAGE_SELF, &after);
  for (int& item : items) ASSERT_TRUE(queue->push(&item, stop));
  done = true;
  queue->wake_all();
  for (auto& t : takers) t.join();
  EXPECT_EQ(taken.load(), 100);
  auto cpu = [](const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + 1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  // Spinning takers would use about 4 s of CPU in these 0.5 s.
  EXPECT_LT(cpu(after) - cpu(before), 0.4);
}

TEST(WorkQueue, StopReleasesAWaitingReaderAndTakers) {
  auto queue = std::make_unique<WorkQueue>();
  std::atomic<bool> done{false}, stop{false};
  std::vector<int> items(WorkQueue::QUEUE_SLOTS + 1);
  for (int i = 0; i < WorkQueue::QUEUE_SLOTS; ++i) ASSERT_TRUE(queue->push(&items[i], stop));
  // -1 means the push has not returned, 0 that it was refused, 1 that it was accepted.
  std::atomic<int> pushed{-1};
  std::thread reader([&] { pushed = queue->push(&items.back(), stop) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pushed.load(), -1);  // full: waiting
  stop = true;
  queue->wake_all();
  reader.join();
  EXPECT_EQ(pushed.load(), 0);
  // Stop wins over waiting items: take returns null although the queue is full and done is false.
  EXPECT_EQ(queue->take(done, stop), nullptr);
  int drained = 0;
  queue->drain([&](void*) { ++drained; });
  // The items left behind can still be drained; the refused one is not among them, so the count is
  // QUEUE_SLOTS and not one more.
  EXPECT_EQ(drained, WorkQueue::QUEUE_SLOTS);
}
