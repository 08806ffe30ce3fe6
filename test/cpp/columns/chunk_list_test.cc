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

// Chunks adopted from elsewhere (a mapped file) are read in place, count no resident bytes, are never
// unmapped by the list, and become the list's own, with their bytes, when privatized.
TEST(ChunkList, AdoptedChunksAreReadInPlaceAndCopiedWhenPrivatized) {
  const size_t dimension = 384, capacity = 1000000;
  EmbeddingMatrix probe(dimension, capacity);
  const size_t chunk_rows = probe.chunk_rows(), row_bytes = dimension * sizeof(float);
  std::vector<float> outside(2 * chunk_rows * dimension);
  for (size_t i = 0; i < outside.size(); ++i) outside[i] = static_cast<float>(i % 1000);
  {
    EmbeddingMatrix m(dimension, capacity);
    m.adopt(outside.data(), 2);
    EXPECT_EQ(m.adopted(), 2u);
    EXPECT_EQ(m.row(chunk_rows + 3), outside.data() + (chunk_rows + 3) * dimension);
    EXPECT_EQ(m.resident_bytes(2 * chunk_rows), 0u);
    // A row past them is the matrix's own.
    ASSERT_TRUE(m.ensure(2 * chunk_rows));
    std::memset(m.row(2 * chunk_rows), 1, row_bytes);
    EXPECT_GT(m.resident_bytes(2 * chunk_rows + 1), 0u);
    EXPECT_LE(m.resident_bytes(2 * chunk_rows + 1), ChunkList::HUGE_PAGE);
    ASSERT_TRUE(m.privatize());
    EXPECT_EQ(m.adopted(), 0u);
    EXPECT_NE(m.row(0), outside.data());
    EXPECT_EQ(std::memcmp(m.chunk(0), outside.data(), chunk_rows * row_bytes), 0);
    EXPECT_EQ(std::memcmp(m.chunk(1), outside.data() + chunk_rows * dimension, chunk_rows * row_bytes), 0);
    m.row(5)[0] = -1;  // writable now
    EXPECT_GE(m.resident_bytes(2 * chunk_rows + 1), 2 * chunk_rows * row_bytes);
  }
  {
    // Released and destroyed while adopted: the adopted memory is left alone.
    EmbeddingMatrix m(dimension, capacity);
    m.adopt(outside.data(), 2);
    m.release_from(chunk_rows / 2);
    EXPECT_EQ(m.adopted(), 1u);
  }
  EXPECT_EQ(outside[7], 7.0f);
  EXPECT_EQ(outside[2 * chunk_rows * dimension - 1], static_cast<float>((2 * chunk_rows * dimension - 1) % 1000));

  // The int8 copy: codes in one array, and its bounds in three others, as a snapshot lays them out.
  const size_t stride = (dimension + 31) / 32 * 32, rows = 2 * chunk_rows;
  std::vector<int8_t> codes(rows * stride);
  std::vector<float> bounds(3 * rows);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int8_t>(i % 200 - 100);
  for (size_t i = 0; i < bounds.size(); ++i) bounds[i] = static_cast<float>(i);
  QuantizedMatrix q(dimension, capacity, chunk_rows);
  q.adopt(codes.data(), bounds.data(), bounds.data() + rows, bounds.data() + 2 * rows, 2);
  EXPECT_EQ(q.chunk_codes(1), codes.data() + chunk_rows * stride);
  EXPECT_EQ(q.chunk_errors(1), bounds.data() + rows + chunk_rows);
  EXPECT_EQ(q.resident_bytes(rows), 0u);
  ASSERT_TRUE(q.privatize());
  EXPECT_EQ(q.adopted(), 0u);
  for (size_t c = 0; c < 2; ++c) {
    EXPECT_NE(q.chunk_codes(c), codes.data() + c * chunk_rows * stride);
    EXPECT_EQ(std::memcmp(q.chunk_codes(c), codes.data() + c * chunk_rows * stride, chunk_rows * stride), 0);
    EXPECT_EQ(std::memcmp(q.chunk_scales(c), bounds.data() + c * chunk_rows, chunk_rows * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(q.chunk_errors(c), bounds.data() + rows + c * chunk_rows, chunk_rows * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(q.chunk_norms(c), bounds.data() + 2 * rows + c * chunk_rows, chunk_rows * sizeof(float)), 0);
  }
  std::vector<float> row(dimension, 0.25f);
  ASSERT_TRUE(q.update_row(3, row.data()));  // writable now
}

// Chunks made the list's own by privatize count as mapped, so that releasing them counts them out.
TEST(ChunkList, PrivatizedChunksCountAsMappedUntilReleased) {
  std::vector<char> outside(3 * PAGE, 'x');
  ChunkList list(PAGE, 4);
  list.adopt(outside.data(), 3, PAGE);
  EXPECT_EQ(list.mapped_chunks(), 0u);
  EXPECT_EQ(list.resident_bytes(1, 0, PAGE), 0u);
  ASSERT_TRUE(list.privatize([](size_t, const char* from, char* to) { std::memcpy(to, from, PAGE); }));
  EXPECT_EQ(list.mapped_chunks(), 3u);
  EXPECT_EQ(static_cast<const char*>(list.get(2))[PAGE - 1], 'x');
  EXPECT_EQ(list.resident_bytes(1, 0, PAGE), PAGE);
  list.release_from(1, 0);
  EXPECT_EQ(list.mapped_chunks(), 1u);
  EXPECT_EQ(list.get(1), nullptr);
}
