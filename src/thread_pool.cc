#include "thread_pool.h"

#include <thread>

namespace hybridstore {

unsigned hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Runs every chunk on the calling thread until the pool exists.
void parallel_for(size_t chunks, unsigned max_workers, const std::function<void(size_t chunk, unsigned worker)>& body) {
  (void)max_workers;
  for (size_t c = 0; c < chunks; ++c) body(c, 0);
}

}  // namespace hybridstore
