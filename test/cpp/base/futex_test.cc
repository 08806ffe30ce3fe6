// Waiting on a word: the system's futex and the table of condition variables used where there is
// none, each through the same cases.
#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "base/futex.h"

using namespace hybridstore;

namespace {

struct Calls {
  const char* name;
  void (*wait)(const void*, uint32_t, long);
  void (*wake)(const void*, int);
};

class WordWait : public testing::TestWithParam<Calls> {};

TEST_P(WordWait, ReturnsAtOnceWhenTheWordAlreadyDiffersAndAfterItsLimit) {
  std::atomic<uint32_t> word{5};
  GetParam().wait(&word, 4, 0);          // would sleep for good if it did not look first
  GetParam().wait(&word, 5, 1'000'000);  // 1 ms, nobody wakes it
}

// Two threads hand a token back and forth: each sleeps until the word is its turn. A wake lost
// between a look and a sleep would hang this.
TEST_P(WordWait, PingPongLosesNoWake) {
  std::atomic<uint32_t> turn{0};
  const Calls calls = GetParam();
  constexpr uint32_t ROUNDS = 2000;
  std::thread other([&] {
    for (uint32_t i = 1; i < 2 * ROUNDS; i += 2) {
      for (uint32_t seen; (seen = turn.load()) != i;) calls.wait(&turn, seen, 0);
      turn.store(i + 1);
      calls.wake(&turn, 1);
    }
  });
  for (uint32_t i = 0; i < 2 * ROUNDS; i += 2) {
    for (uint32_t seen; (seen = turn.load()) != i;) calls.wait(&turn, seen, 0);
    turn.store(i + 1);
    calls.wake(&turn, 1);
  }
  other.join();
  EXPECT_EQ(turn.load(), 2 * ROUNDS);
}

TEST_P(WordWait, WakeAllReleasesEverySleeper) {
  std::atomic<uint32_t> gate{0};
  std::atomic<int> through{0};
  const Calls calls = GetParam();
  std::thread sleepers[4];
  for (std::thread& t : sleepers)
    t = std::thread([&] {
      while (gate.load() == 0) calls.wait(&gate, 0, 0);
      ++through;
    });
  gate.store(1);
  calls.wake(&gate, INT32_MAX);
  for (std::thread& t : sleepers) t.join();
  EXPECT_EQ(through.load(), 4);
}

INSTANTIATE_TEST_SUITE_P(EachImplementation, WordWait,
                         testing::Values(Calls{"system", wait_on_word, wake_on_word},
                                         Calls{"fallback", fallback_wait_on_word, fallback_wake_on_word}),
                         [](const testing::TestParamInfo<Calls>& info) { return info.param.name; });

}  // namespace
