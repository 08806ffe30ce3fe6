// Waiting on a 32-bit atomic word without a mutex: the futex calls and the
// pause a spinning thread makes between looks.
#pragma once

#include <atomic>
#include <cstdint>

namespace hybridstore {

// The calls on one word's address, in futex.cc: the kernel's futex on Linux,
// a table of condition variables elsewhere.
void wait_on_word(const void* word, uint32_t expected, long limit_ns);
void wake_on_word(const void* word, int count);

// The table of condition variables futex.cc falls back on off Linux, here
// so that the tests run it on Linux too.
void fallback_wait_on_word(const void* word, uint32_t expected, long limit_ns);
void fallback_wake_on_word(const void* word, int count);

// Sleeps while word holds expected, until woken or, with limit_ns > 0, for at
// most that long; may also return early, so callers look at the word again.
template <class Word>
void futex_wait(std::atomic<Word>& word, typename std::atomic<Word>::value_type expected, long limit_ns = 0) {
  static_assert(sizeof(Word) == 4 && sizeof(std::atomic<Word>) == 4, "a futex is one 32-bit word");
  wait_on_word(&word, static_cast<uint32_t>(expected), limit_ns);
}

// Wakes up to count threads sleeping on word.
template <class Word>
void futex_wake(std::atomic<Word>& word, int count) {
  static_assert(sizeof(Word) == 4 && sizeof(std::atomic<Word>) == 4, "a futex is one 32-bit word");
  wake_on_word(&word, count);
}

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace hybridstore
