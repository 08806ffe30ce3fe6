#include "base/futex.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace hybridstore {

namespace {

// Waiters on any word sleep on one of these, chosen by the word's address; a wake wakes every
// sleeper of its bucket, and each looks at its own word again.
struct Bucket {
  std::mutex mutex;
  std::condition_variable changed;
};

Bucket& bucket_of(const void* word) {
  static Bucket buckets[64];
  return buckets[(reinterpret_cast<uintptr_t>(word) >> 2) % 64];
}

uint32_t load(const void* word) {
  return static_cast<const std::atomic<uint32_t>*>(word)->load(std::memory_order_seq_cst);
}

}  // namespace

// The word is looked at under the bucket's lock and a waker takes that lock before notifying, so a
// change made before the wake is never missed between the look and the sleep.
void fallback_wait_on_word(const void* word, uint32_t expected, long limit_ns) {
  Bucket& b = bucket_of(word);
  std::unique_lock<std::mutex> lock(b.mutex);
  if (load(word) != expected) return;
  // An hour for no limit: condition_variable::wait itself would need a newer libstdc++ (base/wait.h).
  b.changed.wait_for(lock, limit_ns > 0 ? std::chrono::nanoseconds(limit_ns)
                                        : std::chrono::nanoseconds(std::chrono::hours(1)));
}

void fallback_wake_on_word(const void* word, int /*count*/) {
  Bucket& b = bucket_of(word);
  { std::lock_guard<std::mutex> lock(b.mutex); }
  b.changed.notify_all();
}

#if defined(__linux__)

void wait_on_word(const void* word, uint32_t expected, long limit_ns) {
  timespec limit{limit_ns / 1'000'000'000, limit_ns % 1'000'000'000};
  syscall(SYS_futex, const_cast<void*>(word), FUTEX_WAIT_PRIVATE, expected, limit_ns > 0 ? &limit : nullptr, nullptr,
          0);
}

void wake_on_word(const void* word, int count) {
  syscall(SYS_futex, const_cast<void*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

#else

void wait_on_word(const void* word, uint32_t expected, long limit_ns) {
  fallback_wait_on_word(word, expected, limit_ns);
}
void wake_on_word(const void* word, int count) { fallback_wake_on_word(word, count); }

#endif

}  // namespace hybridstore
