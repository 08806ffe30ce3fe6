#include "vector_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <new>

#include "error_lines.h"
#include "search.h"
#include "thread_pool.h"

// Blocks come straight from anonymous mappings: already zero-filled, and their
// pages are committed only when documents are written into them. The data
// part is aligned to 2 MiB and offered to the kernel for huge pages, which
// made vector scans 3-6 % faster. The block's header sits on an ordinary page
// after the data, so an unused block still commits only that page.
ArenaAllocator::Block* ArenaAllocator::new_block() {
  constexpr uintptr_t HUGE_PAGE = 2u << 20;
  constexpr uintptr_t PAGE = 4096;
  const size_t length = sizeof(Block) + HUGE_PAGE;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t end = (aligned + sizeof(Block) + PAGE - 1) & ~(PAGE - 1);
  if (aligned > start) munmap(p, aligned - start);
  if (start + length > end) munmap(reinterpret_cast<void*>(end), start + length - end);
  madvise(reinterpret_cast<void*>(aligned), BLOCK_SIZE, MADV_HUGEPAGE);  // a hint; refusal is harmless
  Block* b = reinterpret_cast<Block*>(aligned);
  new (&b->used) std::atomic<size_t>(0);
  new (&b->next) std::atomic<Block*>(nullptr);
  return b;
}

void ArenaAllocator::free_block(Block* b) { munmap(b, sizeof(Block)); }

ArenaAllocator::ArenaAllocator() {
  head = new_block();
  if (head == nullptr) throw std::bad_alloc();
  current.store(head);
}

ArenaAllocator::~ArenaAllocator() {
  Block* b = head;
  while (b != nullptr) {
    Block* next = b->next.load(std::memory_order_acquire);
    free_block(b);
    b = next;
  }
}

void* ArenaAllocator::allocate(size_t size, size_t align) {
  // A programming error, not bad input: stop even in release builds.
  if (!(align > 0 && (align & (align - 1)) == 0)) {
    hybridstore::error_line("ArenaAllocator::allocate: Assertion `align > 0 && (align & (align - 1)) == 0' failed.");
    std::abort();
  }
  if (align > MAX_ALIGN || size > BLOCK_SIZE) return nullptr;
  // Block data is only 64-byte aligned: a larger alignment may need up to
  // align - 64 bytes of padding even in a fresh block.
  if (align > 64 && size > BLOCK_SIZE - (align - 64)) return nullptr;

  Block* block = current.load(std::memory_order_acquire);
  for (;;) {
    size_t off = block->used.load();
    uintptr_t addr = reinterpret_cast<uintptr_t>(block->data) + off;
    size_t start = off + ((align - (addr % align)) % align);
    if (start + size > BLOCK_SIZE) {
      Block* next = block->next.load(std::memory_order_acquire);
      if (next == nullptr) {
        std::lock_guard<std::mutex> lock(grow_mutex);
        next = block->next.load(std::memory_order_acquire);
        if (next == nullptr) {
          next = new_block();
          if (next == nullptr) return nullptr;
          block->next.store(next, std::memory_order_release);
          blocks_.fetch_add(1, std::memory_order_relaxed);
        }
      }
      current.store(next, std::memory_order_release);
      block = next;
      continue;
    }
    if (block->used.compare_exchange_weak(off, start + size)) return block->data + start;
  }
}

size_t ArenaAllocator::bytes_used() const {
  size_t total = 0;
  for (Block* b = head; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
    total += b->next.load(std::memory_order_acquire) != nullptr ? BLOCK_SIZE : b->used.load();
  }
  return total;
}

VectorStore::VectorStore(size_t dimension) : dimension(dimension), entries(MAX_DOCUMENTS) {
  const unsigned threads = hybridstore::hardware_threads();
  arenas.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) arenas.push_back(std::make_unique<ArenaAllocator>());
}

VectorStore::~VectorStore() {
  doc_freqs.clear();
  inverted_index.clear();
  std::vector<DocumentEntry>().swap(entries);
  arenas.clear();
}

// Each thread keeps to one arena, numbered in the order threads first add.
ArenaAllocator& VectorStore::arena_for_this_thread() {
  static std::atomic<unsigned> next_thread{0};
  thread_local const unsigned thread_number = next_thread.fetch_add(1, std::memory_order_relaxed);
  return *arenas[thread_number % arenas.size()];
}

void VectorStore::finalize() {
  if (finalized.load()) return;
  const size_t n = doc_count.load();
  const size_t dim = dimension;
  constexpr size_t ROWS = 1024;
  const unsigned workers = hybridstore::workers_for(n * dim * sizeof(float), hybridstore::hardware_threads());
  hybridstore::parallel_for((n + ROWS - 1) / ROWS, workers, [&](size_t chunk, unsigned) {
    const size_t end = std::min(n, (chunk + 1) * ROWS);
    for (size_t slot = chunk * ROWS; slot < end; ++slot) {
      float* e = entries[slot].embedding;
      if (e == nullptr) continue;
      const float s = inner_product(e, e, dim);
      if (s > NORM_EPSILON) {
        const float factor = 1.0f / std::sqrt(s);
        for (size_t j = 0; j < dim; ++j) e[j] *= factor;
      }
    }
  });
  // The vector scan reads the embeddings through this compact copy of their
  // addresses rather than through the 104-byte slot records.
  embedding_rows.resize(n);
  for (size_t i = 0; i < n; ++i) embedding_rows[i] = entries[i].embedding;
  finalized.store(true);
}

void VectorStore::normalize_all() { finalize(); }

double VectorStore::avg_doc_length() const {
  const uint64_t n = size();
  if (n == 0) return 0.0;
  return static_cast<double>(static_cast<uint64_t>(total_tokens.load())) / static_cast<double>(n);
}

void VectorStore::set_bm25_parameters(double k1_value, double b_value, double delta_value) {
  k1 = k1_value;
  b = b_value;
  delta = delta_value;
}

int VectorStore::doc_freq(std::string_view term) const {
  const int* df = doc_freqs.find(term);
  return df == nullptr ? 0 : *df;
}

const std::vector<size_t>* VectorStore::postings(std::string_view term) const { return inverted_index.find(term); }

hybridstore::SlotSet VectorStore::matching(const hybridstore::Filter& filter) const {
  if (!is_finalized()) return hybridstore::SlotSet(0);
  return metadata_columns.select(filter, size(), [this](size_t slot) { return entries[slot].metadata_json; });
}

size_t VectorStore::memory_bytes() const {
  size_t bytes = entries.capacity() * sizeof(DocumentEntry) + embedding_rows.capacity() * sizeof(const float*);
  bytes += metadata_columns.memory_bytes();
  for (const auto& a : arenas) bytes += a->bytes_used();
  // A rough cost per (document, distinct term): its term_freqs slot, its
  // posting, and its share of the two store-wide maps.
  bytes += distinct_terms_indexed.load() * 64;
  return bytes;
}
