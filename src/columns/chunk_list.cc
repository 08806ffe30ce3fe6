/*
 * Keeps a fixed directory of atomic chunk pointers and fills its slots with anonymous mappings on
 * demand, so growth never moves a chunk already handed out. Readers load a slot without locking,
 * while ensure and map_ahead map under grow_mutex_ and publish with a release store. Slots below
 * adopted_ point at borrowed memory, which is neither unmapped nor counted here. huge_window
 * decides which part of a chunk is offered 2 MiB pages; map_chunk and resident_bytes both follow
 * it, so the estimate matches the mapping.
 */
#include "columns/chunk_list.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace hybridstore {

namespace {

constexpr size_t PAGE = 4096;

size_t round_down(size_t n, size_t unit) { return n / unit * unit; }
size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }
size_t page_rounded(size_t n) { return round_up(n, PAGE); }

// Pages from the one holding begin to the one holding end - 1.
size_t pages_between(size_t begin, size_t end) {
  // Bytes 4000 to 4100 touch two pages and give 8192. The test matters because callers pass
  // clipped ranges that may be reversed, where the unsigned subtraction could wrap.
  return begin < end ? round_up(end, PAGE) - round_down(begin, PAGE) : 0;
}

// Hints; refusal is harmless, and a system without transparent huge pages
// has neither.
void offer_huge_pages(char* p, size_t begin, size_t end) {
#if defined(MADV_HUGEPAGE)
  if (begin < end) madvise(p + begin, end - begin, MADV_HUGEPAGE);
#endif
}

void keep_small_pages(char* p, size_t begin, size_t end) {
#if defined(MADV_NOHUGEPAGE)
  if (begin < end) madvise(p + begin, end - begin, MADV_NOHUGEPAGE);
#endif
}

}  // namespace

// Zero chunks still allocate one slot, so a null result from calloc can only mean that memory ran
// out.
ChunkList::ChunkList(size_t chunk_bytes, size_t max_chunks, HugePages huge)
    : chunk_bytes_(page_rounded(chunk_bytes)), max_chunks_(max_chunks), huge_(huge),
      chunks_(
          static_cast<std::atomic<void*>*>(std::calloc(max_chunks == 0 ? 1 : max_chunks, sizeof(std::atomic<void*>)))) {
  static_assert(sizeof(std::atomic<void*>) == sizeof(void*) && std::atomic<void*>::is_always_lock_free,
                "an all-zero directory must read as null pointers");
  if (chunks_ == nullptr) throw std::bad_alloc();
}

// With huge_ = {0, 5 MiB} and 8 MiB chunks, chunk 0 gets [2 MiB, 4 MiB) and later chunks [0, 4
// MiB). An empty window comes back as equal bounds, which callers test for.
std::pair<size_t, size_t> ChunkList::huge_window(size_t c) const {
  const size_t from = round_up(c == 0 ? std::max(huge_.from, HUGE_PAGE) : huge_.from, HUGE_PAGE);
  const size_t to = round_down(std::min(huge_.to, chunk_bytes_), HUGE_PAGE);
  return from < to ? std::make_pair(from, to) : std::make_pair(size_t{0}, size_t{0});
}

size_t ChunkList::resident_bytes(size_t c, size_t begin, size_t end) const {
  if (begin >= end || c < adopted_) return 0;
  const auto [from, to] = huge_window(c);
  if (from == to) return pages_between(begin, end);
  // The range is split at the window's edges and each part rounded to its own page size. For a
  // window of [2 MiB, 4 MiB), writing one byte past 2 MiB from 0 on counts 2 MiB of small pages
  // plus one whole huge page.
  const size_t lo = std::max(begin, from), hi = std::min(end, to);
  const size_t huge = lo < hi ? round_up(hi, HUGE_PAGE) - round_down(lo, HUGE_PAGE) : 0;
  return huge + pages_between(begin, std::min(end, from)) + pages_between(std::max(begin, to), end);
}

// An anonymous mapping of the chunk (zero-filled, committed page by page as it
// is written), aligned to 2 MiB when it is offered huge pages.
void* ChunkList::map_chunk(size_t c) const {
  const auto [from, to] = huge_window(c);
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  char* chunk = nullptr;
  if (from == to) {
    void* p = mmap(nullptr, chunk_bytes_, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    chunk = static_cast<char*>(p);
  } else {
    // mmap promises only page alignment, so 2 MiB extra leaves room to move the start up. A 4 MiB
    // chunk mapped at 3 MiB spans to 9 MiB, starts at 4 MiB, and loses 1 MiB at each end; the
    // trimming matters because later only chunk_bytes_ are unmapped.
    const size_t padded = chunk_bytes_ + HUGE_PAGE;
    void* p = mmap(nullptr, padded, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = round_up(start, HUGE_PAGE);
    const uintptr_t end = aligned + chunk_bytes_;
    if (aligned > start) munmap(p, aligned - start);
    if (start + padded > end) munmap(reinterpret_cast<void*>(end), start + padded - end);
    chunk = reinterpret_cast<char*>(aligned);
    offer_huge_pages(chunk, from, to);
  }
  keep_small_pages(chunk, 0, from == to ? chunk_bytes_ : from);
  if (from != to) keep_small_pages(chunk, to, chunk_bytes_);
  return chunk;
}

void ChunkList::adopt(const char* first, size_t count, size_t stride) {
  count = std::min(count, max_chunks_);
  for (size_t c = 0; c < count; ++c) chunks_[c].store(const_cast<char*>(first) + c * stride, std::memory_order_release);
  adopted_ = count;
}

ChunkList::~ChunkList() {
  for (size_t c = adopted_; c < max_chunks_; ++c) {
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
    // A borrowed chunk is only forgotten: its owner unmaps it, and mapped_ never included it.
    if (i < adopted_) {
      chunks_[i].store(nullptr, std::memory_order_release);
      continue;
    }
    munmap(p, chunk_bytes_);
    chunks_[i].store(nullptr, std::memory_order_release);
    mapped_.fetch_sub(1, std::memory_order_relaxed);
  }
  adopted_ = std::min(adopted_, c);
  // There is no chunk before 0, and a borrowed one must keep its contents.
  if (c == 0 || c > max_chunks_ || c - 1 < adopted_) return;
  void* last = chunks_[c - 1].load(std::memory_order_relaxed);
  // Rounding up spares the page that holds the last kept byte: keep = 5000 releases from 8192 on.
  const size_t from = page_rounded(keep);
  if (last != nullptr && from < chunk_bytes_)
    madvise(static_cast<char*>(last) + from, chunk_bytes_ - from, MADV_DONTNEED);
}

void* ChunkList::ensure(size_t c) {
  void* p = chunks_[c].load(std::memory_order_acquire);
  if (p != nullptr) return p;
  std::lock_guard<std::mutex> lock(grow_mutex_);
  // Another thread may have mapped the chunk while this one waited for the lock; without a second
  // look its mapping would be overwritten and leaked.
  p = chunks_[c].load(std::memory_order_acquire);
  if (p != nullptr) return p;
  p = map_chunk(c);
  if (p == nullptr) return nullptr;
  chunks_[c].store(p, std::memory_order_release);
  mapped_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void ChunkList::map_ahead(size_t c) {
  if (c >= max_chunks_ || chunks_[c].load(std::memory_order_acquire) != nullptr) return;
  std::unique_lock<std::mutex> lock(grow_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || chunks_[c].load(std::memory_order_acquire) != nullptr) return;
  void* p = map_chunk(c);
  if (p == nullptr) return;
  chunks_[c].store(p, std::memory_order_release);
  mapped_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace hybridstore
