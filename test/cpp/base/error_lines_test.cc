// Error lines written by many threads at once reach the standard error
// stream whole and in order, even through a slow non-blocking pipe.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_lines.h"

using namespace hybridstore;

// Every line arrives whole through a non-blocking stream whose reader is slow.
TEST(ErrorLines, NonBlockingStreamLosesAndSplitsNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(fds[1]);

  std::string received;
  std::thread reader([&] {
    // Slow: let the pipe fill, then read in small sips.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      if (received.size() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  constexpr int THREADS = 6, LINES = 3000;
  const std::string filler(150, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < LINES; ++i) hybridstore::error_linef("writer %d line %d %s", t, i, filler.c_str());
    });
  }
  for (auto& w : writers) w.join();
  dup2(saved, STDERR_FILENO);  // closes the pipe's last write end
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  std::vector<int> next(THREADS, 0);
  std::istringstream in(received);
  size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    int t = -1, i = -1;
    char rest[200] = "";
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d %199s", &t, &i, rest), 3) << line;
    ASSERT_TRUE(t >= 0 && t < THREADS) << line;
    ASSERT_EQ(i, next[t]) << "writer " << t;  // in order, none lost
    ASSERT_EQ(std::string(rest), filler) << line;
    ++next[t];
  }
  EXPECT_EQ(count, size_t(THREADS * LINES));
}
