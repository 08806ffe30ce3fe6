/*
 * Checks a 1024-slot queue of pointers on its position-to-slot mapping, on blocking when full, and
 * on delivering each item once to competing threads before they stop.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loader.h"

using namespace hybridstore;

namespace {
// Const, so the last argument of each push and take stays false throughout.
const std::atomic<bool> never{false};
}  // namespace

TEST(WorkQueue, SlotOfSpreadsNeighboursOverCacheLines) {
  const size_t expected[8] = {0, 8, 16, 24, 32, 40, 48, 56};
  for (int p = 0; p < 8; ++p) EXPECT_EQ(WorkQueue::slot_of(p), expected[p]) << p;
  EXPECT_EQ(WorkQueue::slot_of(8), 1u);
  EXPECT_EQ(WorkQueue::slot_of(64), 64u);
  EXPECT_EQ(WorkQueue::slot_of(1024), 0u);
  // 1024 positions must hit all 1024 slots, so no two can share one.
  std::vector<bool> used(1024);
  for (int p = 0; p < 1024; ++p) used[WorkQueue::slot_of(p)] = true;
  EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](bool b) { return b; }));
}

TEST(WorkQueue, FullQueueMakesThePusherWaitForATake) {
  auto queue = std::make_unique<WorkQueue>();
  std::vector<int> items(1100);
  for (int i = 0; i < 1024; ++i) queue->push(&items[i], never);
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    queue->push(&items[1024], never);
    pushed = true;
  });
  // Time for a push that fails to block to show itself; a late-starting thread cannot fail the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pushed.load());
  std::atomic<bool> done{false};
  EXPECT_EQ(queue->take(done, never), &items[0]);
  pusher.join();
  EXPECT_TRUE(pushed.load());
  // Items leave in push order, the late one last, though its position 1024 maps back to slot 0.
  for (int i = 1; i <= 1024; ++i) ASSERT_EQ(queue->take(done, never), &items[i]) << i;
  done = true;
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
  for (int i = 0; i < ITEMS; ++i) queue->push(&items[i], never);
  // Set after the last push, then sleepers are woken, since join needs every taker to get null.
  done = true;
  queue->wake_all();
  for (auto& th : takers) th.join();
  for (int i = 0; i < ITEMS; ++i) ASSERT_EQ(taken[i].load(), 1) << i;
}
