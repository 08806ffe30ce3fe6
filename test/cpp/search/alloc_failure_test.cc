// Allocation failures injected into keyword search: every failed call must
// leave the store answering exactly as before.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "test_util.h"

using namespace hybridstore;

namespace {

// Allocations left before the next one fails; negative: never fail.
thread_local long allocations_before_failure = -1;

void* allocate_or_fail(size_t n) {
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every unaligned form, so that no allocation pairs this malloc with another
// runtime's delete (the sanitizers check the pairing).
void* operator new(size_t n) { return allocate_or_fail(n); }
void* operator new[](size_t n) { return allocate_or_fail(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate_or_fail(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

TEST(AllocationFailure, KeywordSearchThrowsAndChangesNothing) {
  VectorStore store(2, 1000, 4);
  for (int i = 0; i < 200; ++i) {
    const std::string text = "river stone " + std::string(i % 3 ? "river" : "") + " w" + std::to_string(i);
    ASSERT_EQ(add_json(store, doc_json("d" + std::to_string(i), text, "1,0")), SUCCESS);
  }
  store.finalize();
  const std::vector<std::string> tokens = {"river", "stone", "w7"};
  const auto want = store.search_bm25(tokens);
  const auto want_top = store.search_bm25(tokens, 5);
  ASSERT_EQ(want.size(), 200u);
  const float q[2] = {1, 0};
  const auto want_hybrid = store.search_hybrid(q, tokens, 0.5, 0.5, 5);
  // Fail the first allocation of a call, then the second, ... until a call
  // needs fewer allocations than that and succeeds.
  for (long fail_at = 0;; ++fail_at) {
    bool threw = false;
    allocations_before_failure = fail_at;
    try {
      (void)store.search_bm25(tokens, fail_at % 2 ? SIZE_MAX : 5);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool exhausted = !threw && allocations_before_failure != -1;
    allocations_before_failure = -1;
    ASSERT_EQ(store.search_bm25(tokens), want) << fail_at;
    ASSERT_EQ(store.search_bm25(tokens, 5), want_top) << fail_at;
    ASSERT_EQ(store.search_hybrid(q, tokens, 0.5, 0.5, 5), want_hybrid) << fail_at;
    if (exhausted || fail_at > 10000) break;
  }
}
