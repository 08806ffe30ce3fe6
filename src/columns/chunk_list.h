// Equal chunks of zero-filled memory, mapped as a store grows and never moved,
// so that many threads can write distinct elements without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

namespace hybridstore {

// The bytes [from, to) of every chunk that are offered 2 MiB pages, as far as
// they hold whole ones. A huge page is resident in full from its first write,
// so the first HUGE_PAGE bytes of the list keep small pages: a list holding
// less than a huge page gets none, and one holding more never has more than
// it holds resident unused. Every other byte is kept from huge pages, also
// where the system gives them unasked (transparent_hugepage=always).
struct HugePages {
  size_t from = 0;
  size_t to = 0;
};

class ChunkList {
public:
  static constexpr size_t HUGE_PAGE = size_t{2} << 20;

  // Room for up to max_chunks chunks of chunk_bytes each; nothing is mapped yet.
  ChunkList(size_t chunk_bytes, size_t max_chunks, HugePages huge = {});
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

  // The bytes resident once bytes [begin, end) of chunk c have been written:
  // whole pages, and whole huge pages where they are offered; none for a
  // chunk adopted from elsewhere, which this list does not own.
  size_t resident_bytes(size_t c, size_t begin, size_t end) const;

  // Chunks [0, count) become the given memory (a file mapped read-only),
  // chunk c at first + c * stride, which the caller keeps alive and no one
  // writes. Only while nothing is mapped yet.
  void adopt(const char* first, size_t count, size_t stride);
  // Chunks [0, adopted()) are not this list's memory, nor writable.
  size_t adopted() const { return adopted_; }
  // Gives every adopted chunk memory of its own, copy(c, from, to) filling
  // it; false when no memory is left (the chunks copied so far keep theirs).
  // Nothing may read the chunks meanwhile.
  template <class Copy>
  bool privatize(Copy&& copy) {
    while (adopted_ > 0) {
      const size_t c = adopted_ - 1;
      void* p = map_chunk(c);
      if (p == nullptr) return false;
      copy(c, static_cast<const char*>(get(c)), static_cast<char*>(p));
      chunks_[c].store(p, std::memory_order_release);
      mapped_.fetch_add(1, std::memory_order_relaxed);
      adopted_ = c;
    }
    return true;
  }

  size_t chunk_bytes() const { return chunk_bytes_; }
  size_t max_chunks() const { return max_chunks_; }
  size_t mapped_chunks() const { return mapped_.load(std::memory_order_relaxed); }

private:
  // The whole huge pages offered in chunk c, [first, second); empty if none.
  std::pair<size_t, size_t> huge_window(size_t c) const;
  void* map_chunk(size_t c) const;

  size_t chunk_bytes_;
  size_t max_chunks_;
  HugePages huge_;
  std::atomic<void*>* chunks_;  // calloc'd: a large directory costs no memory until used
  std::atomic<size_t> mapped_{0};
  size_t adopted_ = 0;
  std::mutex grow_mutex_;
};

}  // namespace hybridstore
