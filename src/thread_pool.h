// Parallel loops for searches, finalize and loads: the calling thread works
// too, and chunks are claimed from a shared counter, so a helper that is not
// running when the call starts costs nothing.
#pragma once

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
void parallel_for(size_t chunks, unsigned max_workers, const std::function<void(size_t chunk, unsigned worker)>& body);

}  // namespace hybridstore
