#include "columns/chunk_list.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace hybridstore {

namespace {

constexpr uintptr_t HUGE_PAGE = 2u << 20;

// An anonymous mapping of length bytes (zero-filled, committed page by page as
// it is written), aligned to 2 MiB when huge pages are wanted.
void* map_chunk(size_t length, bool huge_pages) {
  if (!huge_pages || length < HUGE_PAGE) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  const size_t padded = length + HUGE_PAGE;
  void* p = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t end = aligned + length;
  if (aligned > start) munmap(p, aligned - start);
  if (start + padded > end) munmap(reinterpret_cast<void*>(end), start + padded - end);
#if defined(MADV_HUGEPAGE)
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // a hint; refusal is harmless
#endif
  return reinterpret_cast<void*>(aligned);
}

size_t page_rounded(size_t n) { return (n + 4095) & ~size_t{4095}; }

}  // namespace

ChunkList::ChunkList(size_t chunk_bytes, size_t max_chunks, bool huge_pages)
    : chunk_bytes_(page_rounded(chunk_bytes)), max_chunks_(max_chunks), huge_pages_(huge_pages),
      chunks_(
          static_cast<std::atomic<void*>*>(std::calloc(max_chunks == 0 ? 1 : max_chunks, sizeof(std::atomic<void*>)))) {
  static_assert(sizeof(std::atomic<void*>) == sizeof(void*) && std::atomic<void*>::is_always_lock_free,
                "an all-zero directory must read as null pointers");
  if (chunks_ == nullptr) throw std::bad_alloc();
}

ChunkList::~ChunkList() {
  for (size_t c = 0; c < max_chunks_; ++c) {
    void* p = chunks_[c].load(std::memory_order_relaxed);
    if (p != nullptr) munmap(p, chunk_bytes_);
  }
  std::free(chunks_);
}

void ChunkList::release_from(size_t c, size_t keep) {
  std::lock_guard<std::mutex> lock(grow_mutex_);
  for (size_t i = c; i < max_chunks_; ++i) {
    void* p = chunks_[i].load(std::memory_order_relaxed);
    if (p == nullptr) continue;
    munmap(p, chunk_bytes_);
    chunks_[i].store(nullptr, std::memory_order_release);
    mapped_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (c == 0 || c > max_chunks_) return;
  void* last = chunks_[c - 1].load(std::memory_order_relaxed);
  const size_t from = page_rounded(keep);
  if (last != nullptr && from < chunk_bytes_)
    madvise(static_cast<char*>(last) + from, chunk_bytes_ - from, MADV_DONTNEED);
}

void* ChunkList::ensure(size_t c) {
  void* p = chunks_[c].load(std::memory_order_acquire);
  if (p != nullptr) return p;
  std::lock_guard<std::mutex> lock(grow_mutex_);
  p = chunks_[c].load(std::memory_order_acquire);
  if (p != nullptr) return p;
  p = map_chunk(chunk_bytes_, huge_pages_);
  if (p == nullptr) return nullptr;
  chunks_[c].store(p, std::memory_order_release);
  mapped_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void ChunkList::map_ahead(size_t c) {
  if (c >= max_chunks_ || chunks_[c].load(std::memory_order_acquire) != nullptr) return;
  std::unique_lock<std::mutex> lock(grow_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || chunks_[c].load(std::memory_order_acquire) != nullptr) return;
  void* p = map_chunk(chunk_bytes_, huge_pages_);
  if (p == nullptr) return;
  chunks_[c].store(p, std::memory_order_release);
  mapped_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace hybridstore
