// Equal chunks of zero-filled memory, mapped as a store grows and never moved,
// so that many threads can write distinct elements without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace hybridstore {

class ChunkList {
public:
  // Room for up to max_chunks chunks of chunk_bytes each; nothing is mapped yet.
  // huge_pages offers the chunks to the kernel for 2 MiB pages.
  ChunkList(size_t chunk_bytes, size_t max_chunks, bool huge_pages);
  ~ChunkList();
  ChunkList(const ChunkList&) = delete;
  ChunkList& operator=(const ChunkList&) = delete;

  // Chunk c, mapping it first if needed; null when no memory is left.
  void* ensure(size_t c);
  // Maps chunk c ahead of need, unless it is mapped or another thread is
  // mapping a chunk now: never waits for another thread. A failure is left
  // to ensure.
  void map_ahead(size_t c);
  // Chunk c, or null if it was never mapped.
  void* get(size_t c) const { return chunks_[c].load(std::memory_order_acquire); }

  // Unmaps every chunk from c on, and hands the pages of chunk c - 1 from
  // byte `keep` on back to the system (they read as zero again). Nothing may
  // use those chunks meanwhile.
  void release_from(size_t c, size_t keep);

  size_t chunk_bytes() const { return chunk_bytes_; }
  size_t max_chunks() const { return max_chunks_; }
  size_t mapped_chunks() const { return mapped_.load(std::memory_order_relaxed); }

private:
  size_t chunk_bytes_;
  size_t max_chunks_;
  bool huge_pages_;
  std::atomic<void*>* chunks_;  // calloc'd: a large directory costs no memory until used
  std::atomic<size_t> mapped_{0};
  std::mutex grow_mutex_;
};

}  // namespace hybridstore
