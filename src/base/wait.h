// Waiting on a condition variable by a timed wait, never by condition_variable::wait: GCC 12's
// libstdc++ gave wait(unique_lock&) a new symbol version (GLIBCXX_3.4.30), so a module that calls it
// does not load with an older libstdc++ (RHEL 9's GCC 11), while the timed wait is inline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hybridstore {

// Returns once ready() holds, with lock held; ready is looked at under the lock, as by wait(lock, ready).
template <class Ready>
void wait_until_ready(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Ready ready) {
  while (!ready()) changed.wait_for(lock, std::chrono::hours(1));
}

}  // namespace hybridstore
