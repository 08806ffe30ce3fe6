// The arena allocator: alignment, zero-filled fresh memory, refused requests, growth into new blocks and disjoint
// ranges across threads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "columns/arena.h"

using namespace hybridstore;

namespace {
constexpr size_t BLOCK = ArenaAllocator::BLOCK_SIZE;
uintptr_t addr(void* p) { return reinterpret_cast<uintptr_t>(p); }
}  // namespace

TEST(Arena, BumpsWithinTheFirstBlockAtTheRequestedAlignment) {
  ArenaAllocator arena;
  EXPECT_EQ(arena.block_count(), 0u);  // an unused arena maps nothing
  void* a = arena.allocate(100, 64);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(addr(a) % 64, 0u);
  void* b = arena.allocate(10, 64);
  EXPECT_EQ(addr(b), addr(a) + 128);
  void* c = arena.allocate(1, 1);
  EXPECT_EQ(addr(c), addr(b) + 10);
  void* d = arena.allocate(8, 4096);
  EXPECT_EQ(addr(d) % 4096, 0u);
  EXPECT_EQ(arena.block_count(), 1u);
}

TEST(Arena, FreshMemoryIsZeroFilled) {
  ArenaAllocator arena;
  auto* p = static_cast<unsigned char*>(arena.allocate(1 << 20, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::all_of(p, p + (1 << 20), [](unsigned char c) { return c == 0; }));
}

TEST(Arena, RefusesOversizedAlignments) {
  ArenaAllocator arena;
  EXPECT_EQ(arena.allocate(8, 8192), nullptr);
  EXPECT_EQ(arena.block_count(), 0u);  // a refusal maps nothing, not even the first block
  // Nothing was consumed by the refusal.
  void* a = arena.allocate(1, 64);
  void* b = arena.allocate(1, 64);
  EXPECT_EQ(addr(b) - addr(a), 64u);
}

TEST(Arena, RequestsNoBlockHoldsGetMappingsOfTheirOwn) {
  ArenaAllocator arena;
  void* small = arena.allocate(100, 64);
  auto* big = static_cast<unsigned char*>(arena.allocate(BLOCK + 1, 64));
  ASSERT_NE(big, nullptr);
  // A fresh 64-byte-aligned block cannot pad to 4096 and still hold BLOCK bytes.
  auto* aligned = static_cast<unsigned char*>(arena.allocate(BLOCK, 4096));
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(addr(aligned) % 4096, 0u);
  EXPECT_EQ(arena.block_count(), 1u);
  big[0] = 1;
  big[BLOCK] = 2;
  aligned[BLOCK - 1] = 3;
  // The first block goes on taking small requests.
  EXPECT_EQ(addr(arena.allocate(10, 1)), addr(small) + 100);
  EXPECT_EQ(arena.bytes_used(), 110 + (BLOCK + 1) + BLOCK);
  const std::vector<std::string_view> regions = arena.used_blocks();
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(addr(const_cast<char*>(regions[1].data())), addr(big));
  EXPECT_EQ(regions[1].size(), BLOCK + 1);
  EXPECT_EQ(regions[2].size(), BLOCK);
}

TEST(ArenaDeathTest, AlignmentMustBeAPowerOfTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ArenaAllocator arena;
        arena.allocate(8, 24);
      },
      "align > 0");
}

TEST(Arena, GrowsToANewBlockWhenARequestDoesNotFit) {
  ArenaAllocator arena;
  void* first = arena.allocate(1, 64);
  void* whole = arena.allocate(BLOCK, 64);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(arena.block_count(), 2u);
  EXPECT_EQ(addr(whole) % 64, 0u);
  EXPECT_FALSE(addr(whole) > addr(first) && addr(whole) < addr(first) + BLOCK);
  // The new block is full; the next request takes a third block, never the
  // rest of the first.
  void* small = arena.allocate(16, 64);
  EXPECT_EQ(arena.block_count(), 3u);
  EXPECT_FALSE(addr(small) > addr(first) && addr(small) < addr(first) + BLOCK);
}

TEST(Arena, ManyThreadsGetDisjointAlignedRanges) {
  ArenaAllocator arena;
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 20000;
  std::vector<std::vector<std::pair<uintptr_t, size_t>>> got(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const size_t size = 64 + static_cast<size_t>((i * 7919 + t * 131) % 4000);
        const size_t align = size_t{1} << (3 + (i + t) % 4);
        void* p = arena.allocate(size, align);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(addr(p) % align, 0u);
        std::memset(p, t + 1, size);
        got[t].emplace_back(addr(p), size);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::pair<uintptr_t, size_t>> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LE(all[i - 1].first + all[i - 1].second, all[i].first);
  // About 330 MB were requested: six blocks at most, one appended after each.
  EXPECT_LE(arena.block_count(), 7u);
}
