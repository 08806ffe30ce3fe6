#include "columns/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/error_lines.h"
#include "columns/chunk_list.h"

namespace hybridstore {

// Blocks come straight from anonymous mappings: already zero-filled, and their
// pages are committed only when bytes are written into them. The block's
// header sits on an ordinary page after the data, so a mapped but unused
// block commits only that page.
ArenaAllocator::Block* ArenaAllocator::new_block() {
  void* p = mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  Block* b = static_cast<Block*>(p);
  new (&b->used) std::atomic<size_t>(0);
  new (&b->next) std::atomic<Block*>(nullptr);
  return b;
}

void ArenaAllocator::free_block(Block* b) { munmap(b, sizeof(Block)); }

ArenaAllocator::~ArenaAllocator() {
  Block* b = head_.load(std::memory_order_acquire);
  while (b != nullptr) {
    Block* next = b->next.load(std::memory_order_acquire);
    free_block(b);
    b = next;
  }
  for (std::string_view m : alone_) munmap(const_cast<char*>(m.data()), m.size());
}

void* ArenaAllocator::allocate_alone(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  std::lock_guard<std::mutex> lock(grow_mutex_);
  try {
    alone_.emplace_back(static_cast<const char*>(p), size);
  } catch (const std::bad_alloc&) {
    munmap(p, size);
    return nullptr;
  }
  alone_bytes_.fetch_add(size, std::memory_order_relaxed);
  return p;
}

ArenaAllocator::Block* ArenaAllocator::next_block(Block* after) {
  std::atomic<Block*>& link = after == nullptr ? head_ : after->next;
  Block* next = link.load(std::memory_order_acquire);
  if (next != nullptr) return next;
  std::lock_guard<std::mutex> lock(grow_mutex_);
  next = link.load(std::memory_order_acquire);
  if (next == nullptr) {
    next = new_block();
    if (next == nullptr) return nullptr;
#if defined(MADV_NOHUGEPAGE)
    // Where the system gives huge pages unasked (transparent_hugepage=always),
    // a small store's first bytes would commit 2 MiB: its first block keeps
    // small pages over every huge page its first 2 MiB could fall in.
    if (after == nullptr) madvise(next, 2 * ChunkList::HUGE_PAGE, MADV_NOHUGEPAGE);
#endif
    link.store(next, std::memory_order_release);
    blocks_.fetch_add(1, std::memory_order_relaxed);
  }
  return next;
}

void* ArenaAllocator::allocate(size_t size, size_t align) {
  // A programming error, not bad input: stop even in release builds.
  if (!(align > 0 && (align & (align - 1)) == 0)) {
    error_line("ArenaAllocator::allocate: Assertion `align > 0 && (align & (align - 1)) == 0' failed.");
    std::abort();
  }
  if (align > MAX_ALIGN) return nullptr;
  // Block data is only 64-byte aligned: a larger alignment may need up to
  // align - 64 bytes of padding even in a fresh block. A mapping is page aligned.
  if (size > BLOCK_SIZE || (align > 64 && size > BLOCK_SIZE - (align - 64))) return allocate_alone(size);

  Block* block = current_.load(std::memory_order_acquire);
  if (block == nullptr) {
    block = next_block(nullptr);
    if (block == nullptr) return nullptr;
    Block* expected = nullptr;
    current_.compare_exchange_strong(expected, block);
  }
  for (;;) {
    size_t off = block->used.load();
    uintptr_t addr = reinterpret_cast<uintptr_t>(block->data) + off;
    size_t start = off + ((align - (addr % align)) % align);
    if (start + size > BLOCK_SIZE) {
      Block* next = next_block(block);
      if (next == nullptr) return nullptr;
      current_.store(next, std::memory_order_release);
      block = next;
      continue;
    }
    if (block->used.compare_exchange_weak(off, start + size)) return block->data + start;
  }
}

void ArenaAllocator::adopt(std::string_view bytes, std::shared_ptr<const void> owner) {
  adopted_ = bytes;
  adopted_owner_ = std::move(owner);
}

size_t ArenaAllocator::bytes_used() const {
  size_t total = alone_bytes_.load(std::memory_order_relaxed);
  for (Block* b = head_.load(std::memory_order_acquire); b != nullptr; b = b->next.load(std::memory_order_acquire)) {
    total += b->next.load(std::memory_order_acquire) != nullptr ? BLOCK_SIZE : b->used.load();
  }
  return total;
}

std::vector<std::string_view> ArenaAllocator::used_blocks() const {
  std::vector<std::string_view> out;
  for (Block* b = head_.load(std::memory_order_acquire); b != nullptr; b = b->next.load(std::memory_order_acquire)) {
    const size_t used = std::min(b->used.load(), BLOCK_SIZE);
    if (used != 0) out.emplace_back(reinterpret_cast<const char*>(b->data), used);
  }
  std::lock_guard<std::mutex> lock(grow_mutex_);
  out.insert(out.end(), alone_.begin(), alone_.end());
  // In pieces of a block's size, as a reader of regions expects them (a
  // string that crosses from one to the next lies in neither).
  for (size_t at = 0; at < adopted_.size(); at += BLOCK_SIZE) out.push_back(adopted_.substr(at, BLOCK_SIZE));
  return out;
}

}  // namespace hybridstore
