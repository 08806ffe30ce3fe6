// Parallel loops for searches, finalize and loads: the calling thread works
// too, and chunks are claimed from a shared counter, so a helper that is not
// running when the call starts costs nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace hybridstore {

// Threads parallel work may use in this process: the caller plus the pool's
// helpers (the hardware threads, at least 1).
unsigned hardware_threads();

// Runs body(chunk, worker) for every chunk in [0, chunks), on the calling
// thread and at most max_workers - 1 helpers. worker is in [0, max_workers)
// and no two bodies running at once share one, so it can index per-worker
// scratch. Returns when every chunk has run; the first exception a body threw
// is rethrown here, after the other workers have stopped claiming chunks.
// Called from inside a body, it runs every chunk inline on that thread.
void parallel_for(size_t chunks, unsigned max_workers, const std::function<void(size_t chunk, unsigned worker)>& body);

// Runs task on one of the pool's helpers, off the calling thread, and returns
// at once; the task may call parallel_for, which then takes other helpers.
// Tasks wait in order while every helper is busy. Returns false, without
// running it, when the pool has no helper and cannot start one.
bool run_detached(std::function<void()> task);

// Workers worth using for a pass that reads bytes_to_read bytes of memory, at
// most cap and at least 1: each worker costs about as much as reading a fixed
// number of bytes, measured, so small passes stay on the calling thread.
unsigned workers_for(size_t bytes_to_read, unsigned cap);

// Hooks for tests only; never called by the module itself.
namespace test_hooks {

// Stops and joins every helper, then lets the pool start at most max_helpers
// when next needed, as if creating more threads had failed. No parallel_for
// may be running, nor any detached task queued. Pass ~0u for no limit.
void restart_pool(unsigned max_helpers);

// Helpers that exist now (started and not stopped).
unsigned helpers_started();

// The calling thread's index in the pool: 0 for a thread the pool did not
// start, 1... for its helpers. A helper starts each call on the slice of the
// call's chunks that its index names.
unsigned thread_index();

// Every helper that joins a job waits for this long before it claims a chunk,
// as if the OS had not scheduled it. Zero for none.
void delay_helpers(std::chrono::microseconds delay);

// Caps max_workers of every later parallel_for, and what workers_for returns,
// as a store's threads option does (0: no cap).
void cap_workers(unsigned max_workers);

// Sets what workers_for counts a worker's cost at, in bytes read, so that
// small test stores run on several threads (0: the measured figure).
void set_worker_cost(size_t bytes);

}  // namespace test_hooks

}  // namespace hybridstore
