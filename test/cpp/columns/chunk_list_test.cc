// What the chunked columns say they hold against what the system has made resident for them (mincore),
// huge pages included where the system gives them: never less, and never more than twice the bytes in
// use (and a few pages).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "columns/chunk_list.h"
#include "columns/embedding_matrix.h"
#include "columns/quantized_matrix.h"

using namespace hybridstore;

namespace {

constexpr size_t PAGE = 4096;

// Bytes of [p, p + length) that are resident.
size_t resident(const void* p, size_t length) {
  if (p == nullptr) return 0;
  std::vector<unsigned char> pages((length + PAGE - 1) / PAGE);
  EXPECT_EQ(mincore(const_cast<void*>(p), length, pages.data()), 0);
  size_t n = 0;
  for (unsigned char v : pages) n += v & 1;
  return n * PAGE;
}

// Row counts around the chunk and huge page edges of a matrix of row_bytes
// rows, chunk_rows a chunk.
std::vector<size_t> row_counts(size_t row_bytes, size_t chunk_rows) {
  const size_t huge_rows = ChunkList::HUGE_PAGE / row_bytes;
  std::vector<size_t> out = {1,
                             2,
                             100,
                             huge_rows - 1,
                             huge_rows,
                             huge_rows + 1,
                             2 * huge_rows + 3,
                             chunk_rows - 1,
                             chunk_rows,
                             chunk_rows + 1,
                             chunk_rows + huge_rows / 2,
                             2 * chunk_rows + 5};
  return out;
}

}  // namespace

TEST(ChunkList, EmbeddingRowsReportAtLeastWhatIsResidentAndAtMostTwiceTheirBytes) {
  for (const size_t dimension : {8u, 384u}) {
    const size_t capacity = 1000000;
    const size_t row_bytes = dimension * sizeof(float);
    const size_t chunk_rows = EmbeddingMatrix(dimension, capacity).chunk_rows();
    for (const size_t rows : row_counts(row_bytes, chunk_rows)) {
      EmbeddingMatrix m(dimension, capacity);
      for (size_t r = 0; r < rows; ++r) {
        ASSERT_TRUE(m.ensure(r));
        std::memset(m.row(r), 1, row_bytes);
      }
      size_t held = 0;
      // The chunks written and those mapped ahead of them.
      for (size_t c = 0; c * chunk_rows < rows + 3 * chunk_rows && c * chunk_rows < capacity; ++c)
        held += resident(m.chunk(c), chunk_rows * row_bytes);
      const size_t reported = m.resident_bytes(rows);
      EXPECT_GE(reported, held) << dimension << " x " << rows;
      EXPECT_LE(reported, 2 * rows * row_bytes + 2 * PAGE) << dimension << " x " << rows;
    }
  }
}

TEST(ChunkList, QuantizedRowsReportAtLeastWhatIsResidentAndAtMostTwiceTheirBytes) {
  for (const size_t dimension : {8u, 384u}) {
    const size_t capacity = 1000000;
    const size_t chunk_rows = EmbeddingMatrix(dimension, capacity).chunk_rows();
    std::vector<float> row(dimension, 0.5f);
    for (const size_t rows : row_counts((dimension + 31) / 32 * 32, chunk_rows)) {
      QuantizedMatrix q(dimension, capacity, chunk_rows);
      for (size_t r = 0; r < rows; ++r) ASSERT_TRUE(q.update_row(r, row.data()));
      const size_t chunk_bytes = chunk_rows * (q.stride() + sizeof(QuantizedBounds));
      size_t held = 0;
      for (size_t c = 0; c * chunk_rows < rows + 3 * chunk_rows && c * chunk_rows < capacity; ++c)
        held += resident(q.chunk_codes(c), chunk_bytes);
      const size_t reported = q.resident_bytes(rows);
      const size_t in_use = rows * (q.stride() + sizeof(QuantizedBounds));
      EXPECT_GE(reported, held) << dimension << " x " << rows;
      // The codes, and three arrays of bounds whose last pages are each partly used.
      EXPECT_LE(reported, 2 * in_use + 8 * PAGE) << dimension << " x " << rows;
    }
  }
}

TEST(ChunkList, ResidentBytesCountWholePagesAndWholeHugePagesOffered) {
  constexpr size_t HUGE = ChunkList::HUGE_PAGE;
  ChunkList plain(3 * HUGE + 100, 4);
  EXPECT_EQ(plain.chunk_bytes(), 3 * HUGE + PAGE);
  EXPECT_EQ(plain.resident_bytes(0, 0, 0), 0u);
  EXPECT_EQ(plain.resident_bytes(0, 0, 1), PAGE);
  EXPECT_EQ(plain.resident_bytes(1, PAGE - 1, PAGE + 1), 2 * PAGE);
  EXPECT_EQ(plain.resident_bytes(1, 0, 3 * HUGE), 3 * HUGE);

  // Huge pages offered over bytes [0, 2.5 huge pages) of each chunk: the first
  // two whole ones, but in chunk 0 only from the second on.
  ChunkList offered(3 * HUGE, 4, HugePages{0, 2 * HUGE + HUGE / 2});
  EXPECT_EQ(offered.resident_bytes(0, 0, 1), PAGE);
  EXPECT_EQ(offered.resident_bytes(0, 0, HUGE), HUGE);
  EXPECT_EQ(offered.resident_bytes(0, 0, HUGE + 1), 2 * HUGE);
  EXPECT_EQ(offered.resident_bytes(1, 0, 1), HUGE);
  EXPECT_EQ(offered.resident_bytes(1, HUGE + 5, HUGE + 6), HUGE);
  // Past the last whole huge page offered: small pages again.
  EXPECT_EQ(offered.resident_bytes(1, 2 * HUGE, 2 * HUGE + 1), PAGE);
  EXPECT_EQ(offered.resident_bytes(1, 0, 2 * HUGE + 1), 2 * HUGE + PAGE);
}
