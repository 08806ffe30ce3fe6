// The bytes of documents' ids, texts and metadata.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace hybridstore {

// Bump allocator over a chain of 64 MiB blocks. Lock-free except when a block
// is appended; nothing is freed before the arena itself. A request that no
// fresh block could hold gets a mapping of its own.
class ArenaAllocator {
public:
  static constexpr size_t BLOCK_SIZE = 64ull << 20;
  static constexpr size_t MAX_ALIGN = 4096;

  struct alignas(64) Block {
    unsigned char data[BLOCK_SIZE];
    std::atomic<size_t> used;
    std::atomic<Block*> next;
  };

  // The first block is mapped by the first allocation.
  ArenaAllocator() = default;
  ~ArenaAllocator();
  ArenaAllocator(const ArenaAllocator&) = delete;
  ArenaAllocator& operator=(const ArenaAllocator&) = delete;

  // Null when refused: align above MAX_ALIGN, or no memory for a new block.
  void* allocate(size_t size, size_t align);

  // Bytes that live elsewhere (a file mapped read-only) and that this arena
  // keeps alive with `owner`: strings set to point into them stay valid for
  // as long as the arena lives. Nothing is allocated from them.
  void adopt(std::string_view bytes, std::shared_ptr<const void> owner);
  size_t adopted_bytes() const { return adopted_.size(); }

  // Blocks mapped, not counting the mappings of requests too large for one.
  size_t block_count() const { return blocks_.load(std::memory_order_relaxed); }
  // Bytes handed out or skipped in every block but the untouched tail of the last.
  size_t bytes_used() const;
  // Each block's start and the bytes handed out from it, in chain order, then
  // the mappings of large requests, then the adopted bytes in pieces of at
  // most BLOCK_SIZE.
  std::vector<std::string_view> used_blocks() const;

private:
  static Block* new_block();
  static void free_block(Block* b);

  // Maps a block after `after` (or the first one when after is null), unless
  // another thread already did; null when no memory is left.
  Block* next_block(Block* after);
  void* allocate_alone(size_t size);

  std::atomic<Block*> head_{nullptr};
  std::atomic<Block*> current_{nullptr};
  mutable std::mutex grow_mutex_;
  std::atomic<size_t> blocks_{0};
  std::vector<std::string_view> alone_;  // under grow_mutex_
  std::atomic<size_t> alone_bytes_{0};
  std::string_view adopted_;
  std::shared_ptr<const void> adopted_owner_;
};

}  // namespace hybridstore
