// Waiting on a 32-bit atomic word without a mutex: the futex calls and the
// pause a spinning thread makes between looks.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace hybridstore {

// Sleeps while word holds expected, until woken or, with limit_ns > 0, for at
// most that long; may also return early, so callers look at the word again.
template <class Word>
void futex_wait(std::atomic<Word>& word, typename std::atomic<Word>::value_type expected, long limit_ns = 0) {
  static_assert(sizeof(Word) == 4 && sizeof(std::atomic<Word>) == 4, "a futex is one 32-bit word");
  timespec limit{limit_ns / 1'000'000'000, limit_ns % 1'000'000'000};
  syscall(SYS_futex, reinterpret_cast<Word*>(&word), FUTEX_WAIT_PRIVATE, expected, limit_ns > 0 ? &limit : nullptr,
          nullptr, 0);
}

// Wakes up to count threads sleeping on word.
template <class Word>
void futex_wake(std::atomic<Word>& word, int count) {
  static_assert(sizeof(Word) == 4 && sizeof(std::atomic<Word>) == 4, "a futex is one 32-bit word");
  syscall(SYS_futex, reinterpret_cast<Word*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace hybridstore
