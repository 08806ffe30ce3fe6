#include "base/thread_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpu_count.h"
#include "base/futex.h"

namespace hybridstore {

namespace {

// How long an idle helper spins for the next job before it sleeps, and how
// long a caller spins for the chunks still running on helpers. Back-to-back
// searches find their helpers awake; a process that searches now and then
// spends at most this much CPU per helper per search.
constexpr std::chrono::microseconds HELPER_SPIN{50};
// While the pool idles this little between jobs, helpers spin for twice that
// idle time (at most this long): a helper asleep when a short job is published
// wakes too late to take part (tens of microseconds on a virtual machine), and
// once it arrives late it would go back to sleep just before the next one.
// Back-to-back searches keep every helper in them; a process that searches
// now and then still spends only HELPER_SPIN per helper per search.
constexpr std::chrono::microseconds STEADY_SPIN{1000};
constexpr std::chrono::microseconds CALLER_SPIN{20};
// How long a job waits for the helpers whose home slices it has before any
// other helper may take their place (see Pool::take).
constexpr std::chrono::microseconds LATE_JOIN{10};
// How long the pool runs on the helpers it has after failing to start one.
constexpr std::chrono::seconds RETRY_START{1};

// Spins until ready() or the time is up; true if ready.
template <class Ready>
bool spin_until(Ready ready, std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpu_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

using Body = std::function<void(size_t, unsigned)>;

// Every helper looks at the job list at once when a job is published; behind
// a sleeping mutex that convoy took tens of microseconds on a virtual machine,
// longer than a scan of 20,000 rows.
class SpinLock {
public:
  void lock() {
    for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins % 64 == 0)
          sched_yield();  // the holder may be waiting for a core
        else
          cpu_pause();
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

private:
  std::atomic<bool> locked_{false};
};

// One parallel_for call. Shared between the caller and the helpers that join
// it, so that a helper which wakes after the call has returned still finds
// the counters it reads (and nothing else: body is only called for a chunk
// claimed below its slice's end, and the call cannot return before that chunk
// ends).
//
// The chunks are cut into one contiguous slice per worker, and each thread
// starts on the slice of its own pool index before it takes from the others:
// a search that runs again and again then reads the same rows on the same
// core, from that core's cache, which at a few tens of MB is the difference
// between the cache's speed and memory's.
struct Job {
  struct alignas(64) Slice {
    std::atomic<size_t> next{0};  // next chunk to claim
    size_t end = 0;
  };
  const Body* body;
  size_t chunks;
  unsigned max_workers;
  std::unique_ptr<Slice[]> slices;  // max_workers of them
  std::atomic<size_t> finished{0};  // chunks run, or given up after a failure
  unsigned joined = 1;              // worker numbers handed out (0 is the caller); under the pool's lock
  std::chrono::steady_clock::time_point published;
  // A helper that calls parallel_for (a detached search) is a worker of its
  // own job and cannot join it: the helper whose index is max_workers joins at
  // once in its place, and starts on slice 0, which no one else starts on.
  unsigned stand_in = UINT_MAX;
  std::atomic<uint32_t> done{0};  // 1 once every chunk is finished; the caller sleeps on it
  std::atomic<uint32_t> caller_sleeping{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written by the first failure, read after done

  Job(const Body* b, size_t n, unsigned workers)
      : body(b), chunks(n), max_workers(workers), slices(new Slice[workers]) {
    for (unsigned s = 0; s < workers; ++s) {
      slices[s].next.store(n * s / workers, std::memory_order_relaxed);
      slices[s].end = n * (s + 1) / workers;
    }
  }

  bool unclaimed() const {
    for (unsigned s = 0; s < max_workers; ++s)
      if (slices[s].next.load(std::memory_order_relaxed) < slices[s].end) return true;
    return false;
  }
};

// In the static TLS block, as all the module's thread_local state (initial-exec,
// see CMakeLists.txt): a helper's first use of them allocates nothing.
thread_local int body_depth = 0;
// 0 for threads the pool did not start; 1... for its helpers, in start order.
thread_local unsigned pool_index = 0;

void finish(Job& job, size_t count) {
  if (job.finished.fetch_add(count) + count != job.chunks) return;
  job.done.store(1);
  if (job.caller_sleeping.load()) futex_wake(job.done, 1);
}

// Chunks run are counted once per worker, when it leaves: a shared counter
// bumped after every chunk would pass one cache line between all the cores.
void work(Job& job, unsigned worker) {
  ++body_depth;
  size_t ran = 0;
  const unsigned home = pool_index % job.max_workers;
  for (unsigned k = 0; k < job.max_workers; ++k) {
    Job::Slice& slice = job.slices[(home + k) % job.max_workers];
    for (;;) {
      if (slice.next.load(std::memory_order_relaxed) >= slice.end) break;
      const size_t chunk = slice.next.fetch_add(1);
      if (chunk >= slice.end) break;
      try {
        (*job.body)(chunk, worker);
      } catch (...) {
        bool expected = false;
        if (job.failed.compare_exchange_strong(expected, true)) job.error = std::current_exception();
        // Nobody claims the chunks not yet taken: they count as finished.
        for (unsigned s = 0; s < job.max_workers; ++s) {
          const size_t untaken = job.slices[s].next.exchange(job.slices[s].end);
          if (untaken < job.slices[s].end) ran += job.slices[s].end - untaken;
        }
      }
      ++ran;
    }
  }
  --body_depth;
  if (ran != 0) finish(job, ran);
}

class Pool {
public:
  static Pool& get() {
    // Never destroyed: helpers may still be asleep in it while the process exits.
    static Pool* pool = new Pool();
    return *pool;
  }

  // Starts helpers up to `wanted` (and the pool's limit); returns how many exist.
  // After a failure to create one, runs on those there are for a while before
  // trying again.
  unsigned ensure_helpers(unsigned wanted) {
    const unsigned have = started.load(std::memory_order_acquire);
    if (have >= wanted || have >= limit.load()) return have;
    if (std::chrono::steady_clock::now().time_since_epoch().count() < retry_after.load()) return have;
    std::lock_guard<std::mutex> lock(start_mutex);
    while (threads.size() < std::min(wanted, limit.load())) {
      try {
        const unsigned index = static_cast<unsigned>(threads.size()) + 1;
        threads.emplace_back([this, index] {
          pool_index = index;
          helper_main();
        });
      } catch (const std::exception&) {  // std::system_error, or no memory for the thread's state
        retry_after.store((std::chrono::steady_clock::now() + RETRY_START).time_since_epoch().count());
        break;
      }
      started.store(static_cast<unsigned>(threads.size()), std::memory_order_release);
    }
    return started.load();
  }

  void publish(const std::shared_ptr<Job>& job, unsigned wanted) {
    const int64_t now = job->published.time_since_epoch().count();
    idle.store(now - last_retire.load(std::memory_order_relaxed), std::memory_order_relaxed);
    {
      std::lock_guard<SpinLock> lock(jobs_mutex);
      jobs.push_back(job);
    }
    epoch.fetch_add(1);
    if (sleepers.load() > 0) futex_wake(epoch, static_cast<int>(wanted));
  }

  // Queues a task for the first idle helper; false if there is none and none can be started.
  bool detach(std::function<void()> task) {
    if (ensure_helpers(1) == 0) return false;
    {
      std::lock_guard<SpinLock> lock(jobs_mutex);
      tasks.push_back(std::move(task));
    }
    epoch.fetch_add(1);
    if (sleepers.load() > 0) futex_wake(epoch, 1);
    return true;
  }

  void retire(const std::shared_ptr<Job>& job) {
    last_retire.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::lock_guard<SpinLock> lock(jobs_mutex);
    jobs.erase(std::find(jobs.begin(), jobs.end(), job));
  }

  void restart(unsigned max_helpers) {
    std::lock_guard<std::mutex> lock(start_mutex);
    quit.store(true);
    epoch.fetch_add(1);
    futex_wake(epoch, INT32_MAX);
    for (std::thread& t : threads) t.join();
    threads.clear();
    started.store(0);
    quit.store(false);
    retry_after.store(0);
    limit.store(std::min(max_helpers, hardware_threads() - 1));
  }

  unsigned helpers() const { return started.load(); }

  std::atomic<int64_t> delay_us{0};
  std::atomic<unsigned> worker_cap{0};

private:
  Pool() : limit(hardware_threads() - 1) {}

  // A job with chunks left and a worker number free, with that number; else a
  // queued task. Jobs first: their callers are waiting. A helper whose home
  // slice is not among a job's (its index at or past the job's workers) joins
  // only once the job has waited LATE_JOIN for the helpers whose slices it
  // has, so that the same threads read the same rows call after call; until
  // then it is told to look again soon.
  std::shared_ptr<Job> take(unsigned& worker, std::function<void()>& task, bool& look_again) {
    std::lock_guard<SpinLock> lock(jobs_mutex);
    look_again = false;
    std::chrono::steady_clock::time_point now{};
    for (const std::shared_ptr<Job>& job : jobs) {
      if (job->joined >= job->max_workers || !job->unclaimed()) continue;
      if (pool_index >= job->max_workers && pool_index != job->stand_in) {
        if (now == std::chrono::steady_clock::time_point{}) now = std::chrono::steady_clock::now();
        if (now - job->published < LATE_JOIN) {
          look_again = true;
          continue;
        }
      }
      worker = job->joined++;
      return job;
    }
    if (!tasks.empty()) {
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    return nullptr;
  }

  std::chrono::nanoseconds spin_limit() const {
    const std::chrono::nanoseconds recent(idle.load(std::memory_order_relaxed));
    if (recent < std::chrono::nanoseconds::zero() || recent > STEADY_SPIN) return HELPER_SPIN;
    return std::min<std::chrono::nanoseconds>(2 * recent + HELPER_SPIN, STEADY_SPIN);
  }

  void helper_main() {
    for (;;) {
      const uint32_t seen = epoch.load();
      if (quit.load()) return;
      unsigned worker = 0;
      std::function<void()> task;
      bool look_again = false;
      if (std::shared_ptr<Job> job = take(worker, task, look_again)) {
        const int64_t delay = delay_us.load(std::memory_order_relaxed);
        if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
        work(*job, worker);
        continue;
      }
      if (task) {
        // Outside any body: the task's own parallel_for takes helpers.
        task();
        continue;
      }
      if (look_again) {
        spin_until([&] { return epoch.load(std::memory_order_relaxed) != seen; }, LATE_JOIN / 4);
        continue;
      }
      if (spin_until([&] { return epoch.load(std::memory_order_relaxed) != seen; }, spin_limit())) continue;
      sleepers.fetch_add(1);
      if (epoch.load() == seen) futex_wait(epoch, seen);
      sleepers.fetch_sub(1);
    }
  }

  std::mutex start_mutex;
  std::vector<std::thread> threads;
  std::atomic<unsigned> started{0};
  std::atomic<unsigned> limit;
  std::atomic<int64_t> retry_after{0};  // steady_clock ticks; no thread is started before
  std::atomic<bool> quit{false};

  SpinLock jobs_mutex;  // held for a few hundred instructions at most
  std::vector<std::shared_ptr<Job>> jobs;
  std::deque<std::function<void()>> tasks;
  std::atomic<uint32_t> epoch{0};        // bumped by every job published; idle helpers sleep on it
  std::atomic<int64_t> last_retire{0};   // steady_clock ticks when the last job ended
  std::atomic<int64_t> idle{INT64_MAX};  // ticks from then to the last job published
  std::atomic<int> sleepers{0};
};

void run_inline(size_t chunks, const Body& body) {
  ++body_depth;
  struct Leave {
    ~Leave() { --body_depth; }
  } leave;
  for (size_t c = 0; c < chunks; ++c) body(c, 0);
}

}  // namespace

unsigned hardware_threads() {
  static const unsigned count = allowed_cpus();
  return count;
}

void parallel_for(size_t chunks, unsigned max_workers, const Body& body) {
  if (chunks == 0) return;
  Pool& pool = Pool::get();
  const unsigned cap = pool.worker_cap.load(std::memory_order_relaxed);
  if (cap != 0) max_workers = std::min(max_workers, cap);
  if (max_workers > chunks) max_workers = static_cast<unsigned>(chunks);
  if (body_depth > 0 || max_workers <= 1) return run_inline(chunks, body);
  const unsigned helpers = std::min(pool.ensure_helpers(max_workers - 1), max_workers - 1);
  if (helpers == 0) return run_inline(chunks, body);

  auto job = std::make_shared<Job>(&body, chunks, helpers + 1);
  if (pool_index != 0 && pool_index < job->max_workers) job->stand_in = job->max_workers;
  job->published = std::chrono::steady_clock::now();
  pool.publish(job, helpers);
  work(*job, 0);
  // Only chunks that helpers are running now remain.
  if (!spin_until([&] { return job->done.load(std::memory_order_acquire) != 0; }, CALLER_SPIN)) {
    job->caller_sleeping.store(1);
    while (job->done.load() == 0) futex_wait(job->done, 0);
  }
  pool.retire(job);
  // Taken out of the job: a helper that joined late may hold the job after
  // this call has returned, and must not be the one to free the exception.
  if (std::exception_ptr error = std::exchange(job->error, nullptr)) std::rethrow_exception(error);
}

bool run_detached(std::function<void()> task) { return Pool::get().detach(std::move(task)); }

namespace {
// A pass of W bytes on w workers takes about W / (w * bandwidth) plus a cost
// per worker (waking it, merging its results, the chance that it is preempted
// while it holds a chunk), best at w = sqrt(W / c). Measured on a 15-core
// machine (bench/native/pool_bench, and vector scans of 1,000 to 20,000 rows
// of 384 floats on 1 to 15 workers): c is worth about 128 KiB of reading.
constexpr size_t BYTES_PER_WORKER_COST = 128 * 1024;
std::atomic<size_t> worker_cost{BYTES_PER_WORKER_COST};
}  // namespace

unsigned workers_for(size_t bytes_to_read, unsigned cap) {
  const unsigned test_cap = Pool::get().worker_cap.load(std::memory_order_relaxed);
  if (test_cap != 0) cap = std::min(cap, test_cap);
  const double best = std::sqrt(static_cast<double>(bytes_to_read) / worker_cost.load(std::memory_order_relaxed));
  const double capped = std::min(best, static_cast<double>(std::max(cap, 1u)));
  return std::max(1u, static_cast<unsigned>(capped));
}

namespace test_hooks {

void restart_pool(unsigned max_helpers) { Pool::get().restart(max_helpers); }
unsigned helpers_started() { return Pool::get().helpers(); }
unsigned thread_index() { return pool_index; }
void delay_helpers(std::chrono::microseconds delay) { Pool::get().delay_us.store(delay.count()); }
void cap_workers(unsigned max_workers) { Pool::get().worker_cap.store(max_workers); }
void set_worker_cost(size_t bytes) { worker_cost.store(bytes == 0 ? BYTES_PER_WORKER_COST : bytes); }

}  // namespace test_hooks

}  // namespace hybridstore
