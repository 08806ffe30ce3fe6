#include "persist/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_pool.h"
#include "columns/embedding_text.h"
#include "kernels/kernels.h"
#include "persist/checksum.h"
#include "simdjson.h"
#include "json/json_check.h"
#include "json/number_array.h"

namespace hybridstore {

namespace {

constexpr char MAGIC[8] = {'H', 'Y', 'B', 'S', 'N', 'A', 'P', '1'};
constexpr size_t HEADER_BYTES = 128;
// Format 2 has the first eight sections; format 3 adds the int8 copy and
// what recovers the rows of a store that keeps no embedding text. A store
// that needs neither is written in format 2, as before.
constexpr size_t SECTION_COUNT_V2 = 8;
constexpr size_t SECTION_COUNT = 13;
constexpr size_t ENTRY_BYTES = 32;
constexpr size_t TABLE_BYTES = SECTION_COUNT * ENTRY_BYTES + 4;
constexpr size_t table_bytes(size_t sections) { return sections * ENTRY_BYTES + 4; }
// Header flags (format 3, byte 108).
constexpr uint32_t WITHOUT_EMBEDDING_TEXT = 1;
constexpr uint64_t ALIGNMENT = 64;
constexpr size_t BLOCK_BYTES = 4u << 20;

enum Kind : uint32_t {
  EMBEDDINGS = 1,
  DOCUMENT_LENGTHS,
  DOCUMENT_BYTES,
  TOKEN_COUNTS,
  TERMS,
  POSTINGS,
  EMBEDDING_SPANS,
  ANALYZER,
  INT8_CODES,
  INT8_BOUNDS,
  ORIGINAL_FACTORS,
  ORIGINAL_CODES,
  WHOLE_ROWS
};
const char* const KIND_NAMES[] = {"",
                                  "embeddings",
                                  "document lengths",
                                  "document bytes",
                                  "token counts",
                                  "terms",
                                  "postings",
                                  "embedding spans",
                                  "analyzer",
                                  "int8 codes",
                                  "int8 bounds",
                                  "original rows' scale factors",
                                  "original rows' codes",
                                  "original rows kept whole"};

// The analyzer section: empty for the default rules, else u32 flags (1:
// diacritics removed), the language and each stop word as u32 length and
// bytes, the words preceded by their u32 count.
std::vector<char> encode_analyzer(const Analyzer* analyzer) {
  std::vector<char> out;
  if (analyzer == nullptr) return out;
  auto u32 = [&out](uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
  };
  auto text = [&](const std::string& t) {
    u32(static_cast<uint32_t>(t.size()));
    out.insert(out.end(), t.begin(), t.end());
  };
  const AnalyzerConfig& c = analyzer->config();
  u32(c.remove_diacritics ? 1 : 0);
  text(c.language);
  u32(static_cast<uint32_t>(c.stop_words.size()));
  for (const std::string& w : c.stop_words) text(w);
  return out;
}

// The configuration the section holds; false when it is malformed.
bool decode_analyzer(const std::vector<char>& in, AnalyzerConfig& out) {
  size_t at = 0;
  auto u32 = [&](uint32_t& v) {
    if (in.size() - at < 4) return false;
    std::memcpy(&v, in.data() + at, 4);
    at += 4;
    return true;
  };
  auto text = [&](std::string& t) {
    uint32_t length = 0;
    if (!u32(length) || in.size() - at < length) return false;
    t.assign(in.data() + at, length);
    at += length;
    return true;
  };
  uint32_t flags = 0, words = 0;
  if (!u32(flags) || flags > 1 || !text(out.language) || !u32(words)) return false;
  out.remove_diacritics = flags == 1;
  out.stop_words.clear();
  for (uint32_t i = 0; i < words; ++i) {
    std::string w;
    if (!text(w)) return false;
    out.stop_words.push_back(std::move(w));
  }
  return at == in.size();
}

struct Header {
  uint32_t version = SNAPSHOT_FORMAT;
  uint64_t file_bytes = 0;
  uint64_t dimension = 0;
  uint64_t capacity = 0;
  uint64_t documents = 0;
  uint64_t terms = 0;
  uint64_t postings = 0;
  uint64_t total_tokens = 0;
  double k1 = 0, b = 0, delta = 0;
  uint32_t text_field = 0;
  uint64_t journal_sequence = 0;  // the last journal record the snapshot holds (0: none)
  uint32_t flags = 0;             // format 3
};

struct Section {
  uint32_t kind = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
};

// Where a section's bytes are in memory: pieces in section order, each
// starting at byte `at` of the section.
struct Piece {
  uint64_t at;
  char* data;
  size_t length;
};

template <class T>
void put(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
template <class T>
T take(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t aligned(uint64_t x) { return (x + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT; }

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

void encode_header(const Header& h, unsigned char* out) {
  std::memset(out, 0, HEADER_BYTES);
  std::memcpy(out, MAGIC, 8);
  put<uint32_t>(out + 8, h.version);
  put<uint32_t>(out + 12, HEADER_BYTES);
  put<uint64_t>(out + 16, h.file_bytes);
  put<uint64_t>(out + 24, h.dimension);
  put<uint64_t>(out + 32, h.capacity);
  put<uint64_t>(out + 40, h.documents);
  put<uint64_t>(out + 48, h.terms);
  put<uint64_t>(out + 56, h.postings);
  put<uint64_t>(out + 64, h.total_tokens);
  put<double>(out + 72, h.k1);
  put<double>(out + 80, h.b);
  put<double>(out + 88, h.delta);
  put<uint32_t>(out + 96, h.text_field);
  put<uint32_t>(out + 100, h.version == 2 ? SECTION_COUNT_V2 : SECTION_COUNT);
  put<uint32_t>(out + 104, BLOCK_BYTES);
  put<uint64_t>(out + 112, h.journal_sequence);
  put<uint32_t>(out + 108, h.flags);
  put<uint32_t>(out + 124, crc32c(0, out, 124));
}

void encode_table(const Section* sections, size_t count, unsigned char* out) {
  std::memset(out, 0, table_bytes(count));
  for (size_t i = 0; i < count; ++i) {
    unsigned char* e = out + i * ENTRY_BYTES;
    put<uint32_t>(e, sections[i].kind);
    put<uint64_t>(e + 8, sections[i].offset);
    put<uint64_t>(e + 16, sections[i].length);
    put<uint32_t>(e + 24, sections[i].crc);
  }
  put<uint32_t>(out + count * ENTRY_BYTES, crc32c(0, out, count * ENTRY_BYTES));
}

size_t block_count(uint64_t length) { return static_cast<size_t>((length + BLOCK_BYTES - 1) / BLOCK_BYTES); }

// Runs body(lo, hi, first piece) for every block of a section on several threads.
unsigned block_workers(uint64_t length, unsigned threads) {
  return workers_for(static_cast<size_t>(length), threads == 0 ? 1 : threads);
}

// Runs body(block, its bytes [lo, hi), the piece holding lo, worker) for every
// block of a section, on up to `workers` threads.
void for_each_block(
    uint64_t length, const std::vector<Piece>& pieces, unsigned workers,
    const std::function<void(size_t block, uint64_t lo, uint64_t hi, size_t piece, unsigned worker)>& body) {
  parallel_for(block_count(length), workers, [&](size_t b, unsigned worker) {
    const uint64_t lo = b * uint64_t{BLOCK_BYTES};
    const uint64_t hi = std::min<uint64_t>(length, lo + BLOCK_BYTES);
    auto it = std::upper_bound(pieces.begin(), pieces.end(), lo, [](uint64_t x, const Piece& p) { return x < p.at; });
    body(b, lo, hi, static_cast<size_t>(it - pieces.begin()) - 1, worker);
  });
}

// ---- Writing

// The file a save replaces: path, or where its symbolic links lead, so that a
// save writes through a link as writing to the path would. A path that cannot
// be looked at is returned as it is, for creating the file to say why.
std::string save_target(const std::string& path, const std::function<void(const std::string&)>& fail) {
  std::string at = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return at;
    if (S_ISREG(st.st_mode)) return at;
    if (!S_ISLNK(st.st_mode)) fail("it is not a regular file");
    if (links == 40) fail("it leads through more than 40 symbolic links");
    std::string next(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), next.data(), next.size());
    if (n < 0 || static_cast<size_t>(n) == next.size()) return at;
    next.resize(static_cast<size_t>(n));
    const size_t slash = at.rfind('/');
    at = next.front() == '/' || slash == std::string::npos ? next : at.substr(0, slash + 1) + next;
  }
}

// Each writer holds an exclusive flock on its temporary file until it is
// renamed, so a temporary file no one holds was left by a save that died.
bool holds_no_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

class Writer {
public:
  Writer(const std::string& path, unsigned threads) : path_(path), threads_(threads) {
    auto failing = [this](const std::string& what) { fail(what); };
    const std::string target = save_target(path, failing);
    target_ = target;
    const size_t slash = target.rfind('/');
    directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // ".", the name, ".tmp-", a pid and a count of ten digits each, "-": the
    // name is shortened to keep that within the file system's limit.
    const long name_max = ::pathconf(directory_.c_str(), _PC_NAME_MAX);
    const size_t limit = name_max > 0 ? static_cast<size_t>(name_max) : 255;
    const size_t keep = limit > 27 ? limit - 27 : 0;
    const std::string prefix = "." + base.substr(0, keep) + ".tmp-";
    const std::string place = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    remove_leftovers(place, prefix);
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
      temp_ = place + prefix + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ < 0) fail(system_error("cannot create the temporary file '" + temp_ + "'"));
      // Another save clearing leftovers may have taken the file between its
      // creation and the lock: it unlinks it, and this one takes a new name.
      // Where the file system has no locks, leftovers stay.
      const bool taken = ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      struct stat st;
      if (!taken && ::fstat(fd_, &st) == 0 && st.st_nlink > 0) break;
      ::close(fd_);
      fd_ = -1;
      if (attempt == 8) fail("cannot lock the temporary file '" + temp_ + "'");
    }
  }
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
    if (replaced_ >= 0) ::close(replaced_);
    if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
  }

  // Unlinks the temporary files of saves to this name that died (killed, or
  // the machine stopped) before renaming them: each may be as large as a
  // snapshot.
  static void remove_leftovers(const std::string& place, const std::string& prefix) {
    DIR* dir = ::opendir(place.empty() ? "." : place.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
      // pid-count, as this writer names them.
      const std::string_view rest = name.substr(prefix.size());
      const size_t dash = rest.find('-');
      auto digits = [](std::string_view d) {
        return !d.empty() && d.size() <= 10 && d.find_first_not_of("0123456789") == std::string_view::npos;
      };
      if (dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1)))
        names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      const std::string file = place + name;
      const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat held, now;
      if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && holds_no_lock(fd) && ::lstat(file.c_str(), &now) == 0 &&
          now.st_ino == held.st_ino && now.st_dev == held.st_dev)
        ::unlink(file.c_str());
      ::close(fd);
    }
  }

  [[noreturn]] void fail(const std::string& what) {
    throw SnapshotError("Cannot save snapshot '" + path_ + "': " + what);
  }

  void write_at(const void* data, size_t length, uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      const ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(system_error("writing failed"));
      p += n;
      length -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
  }

  // Has the disk start writing a block as soon as it is written, so that the
  // disk's writes overlap the later blocks' and the flush at the end finds
  // little left to do: else every page waits in the page cache for it. Only
  // a hint: the flush at the end reports what failed.
  void start_writeback(uint64_t offset, uint64_t length) {
#ifdef __linux__
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
  }

  // Writes a section gathered from pieces and returns its checksum.
  uint32_t section(uint64_t offset, uint64_t length, const std::vector<Piece>& pieces) {
    std::vector<uint32_t> crcs(block_count(length));
    const unsigned workers = block_workers(length, threads_);
    std::vector<std::vector<char>> staging(workers);
    for_each_block(length, pieces, workers, [&](size_t b, uint64_t lo, uint64_t hi, size_t i, unsigned worker) {
      const char* block = nullptr;
      if (pieces[i].at + pieces[i].length >= hi) {
        block = pieces[i].data + (lo - pieces[i].at);  // within one piece: no copy
      } else {
        std::vector<char>& buffer = staging[worker];
        buffer.resize(BLOCK_BYTES);
        for (uint64_t at = lo; at < hi; ++i) {
          const Piece& p = pieces[i];
          const uint64_t from = std::max(at, p.at), to = std::min(hi, p.at + p.length);
          if (to > from) std::memcpy(buffer.data() + (from - lo), p.data + (from - p.at), to - from);
          at = std::max(at, to);
        }
        block = buffer.data();
      }
      crcs[b] = crc32c(0, block, hi - lo);
      write_at(block, hi - lo, offset + lo);
      start_writeback(offset + lo, hi - lo);
    });
    return crc32c(0, crcs.data(), crcs.size() * sizeof(uint32_t));
  }

  void finish(uint64_t file_bytes) {
    // The last sections may be empty, with nothing written up to the end.
    if (::ftruncate(fd_, static_cast<off_t>(file_bytes)) != 0) fail(system_error("setting its length failed"));
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) fail(system_error("flushing to the disk failed"));
    }
    // The file replaced, held open so that the rename only unlinks it: freeing
    // its blocks (a tenth of a second a gigabyte here, with discards) is left
    // to the last close, made after the save returns.
    replaced_ = ::open(target_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Renamed while still open, so still locked: no other save takes it for a leftover.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(system_error("renaming the temporary file failed"));
    done_ = true;
    // The bytes are on the disk (fsync above); closing cannot lose them.
    ::close(fd_);
    fd_ = -1;
    // The rename itself is durable once the directory is flushed.
    const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    release_replaced();
  }

private:
  // Closes the replaced file on a thread of its own; where none can be made, here.
  void release_replaced() {
    const int fd = replaced_;
    replaced_ = -1;
    if (fd < 0) return;
    try {
      std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }

  std::string path_, target_, directory_, temp_;
  unsigned threads_;
  int fd_ = -1;
  int replaced_ = -1;  // the file the rename replaces, until released
  bool done_ = false;
};

}  // namespace

// Friend of the store and its index: reads and fills their members.
namespace {
class Reader;
class MappedFile;

// Postings wherever they lie: read into memory, or in a mapped file.
struct PostingRun {
  const Posting* first;
  size_t count;
  const Posting* data() const { return first; }
  size_t size() const { return count; }
};
}  // namespace

struct SnapshotAccess {
  static SnapshotView view(const VectorStore& store);
  static void save(const VectorStore& store, const std::string& path, uint64_t journal_sequence);
  static void save(const VectorStore& store, const SnapshotView& view, const std::string& path,
                   uint64_t journal_sequence);
  static std::unique_ptr<VectorStore> open(const std::string& path, size_t capacity, unsigned threads, VectorScan scan,
                                           uint64_t* journal_sequence, const SnapshotOpening& how);
  // check: each record checked against its row, which reads every row.
  static void read_original_rows(const Reader& in, const Section* sections, VectorStore& s, size_t n,
                                 bool check = true);
  // sums: each document's token count checked to be the sum of its term
  // frequencies (a statistic, which no search follows out of bounds). views:
  // the lists left where they lie, which the caller keeps alive.
  static void read_keyword_index(const Reader& in, const Header& h, VectorStore& s, size_t n, const uint32_t* tokens,
                                 std::string_view terms, PostingRun postings, bool sums = true, bool views = false);
  static void read_mapped(const Reader& in, const Header& h, const Section* sections, size_t count, bool saved_codes,
                          VectorStore& s, bool verify);
  static void read_int8_codes(const Reader& in, const Section* sections, QuantizedMatrix& q,
                              const EmbeddingMatrix& rows, size_t n);
};

SnapshotView SnapshotAccess::view(const VectorStore& store) {
  SnapshotView v;
  const size_t n = store.slot_count();
  v.slots = n;
  v.stored.resize((n + 63) / 64);
  size_t count = 0;
  for (size_t w = 0; w < v.stored.size(); ++w) {
    uint64_t bits = store.stored_word(w);
    if (w * 64 + 64 > n) bits &= (uint64_t{1} << (n - w * 64)) - 1;
    v.stored[w] = bits;
    count += static_cast<size_t>(__builtin_popcountll(bits));
  }
  v.documents = count;
  v.total_tokens = store.keywords_.total_tokens();
  v.bm25 = store.bm25_;
  v.bytes = store.byte_owner();
  if (store.keeps_embedding_text()) return v;
  // What recovers the values each row had before it was scaled, in the
  // order written: a factor and codes per row, and the rows kept whole as
  // u32 slot and values. Copied here: later upserts grow these arrays.
  const OriginalRows& originals = store.originals_;
  const size_t dim = store.dimension_;
  const size_t code_bytes = (dim * 2 + 7) / 8;
  const bool codes_recorded = originals.code_bytes_ == code_bytes;
  v.factors.assign(count, 1.0);
  v.original_codes.assign(count * code_bytes, 0);
  std::vector<std::pair<size_t, size_t>> whole;  // (slot, written as)
  size_t at = 0;
  for (size_t s = 0; s < n; ++s) {
    if ((v.stored[s / 64] >> (s % 64) & 1) == 0) continue;
    if (s < originals.factors_.size()) v.factors[at] = originals.factors_[s];
    if (codes_recorded && (s + 1) * code_bytes <= originals.codes_.size())
      std::copy(originals.codes_.begin() + s * code_bytes, originals.codes_.begin() + (s + 1) * code_bytes,
                v.original_codes.begin() + at * code_bytes);
    if (!originals.whole_.empty() && originals.whole_.count(s) != 0) whole.emplace_back(s, at);
    ++at;
  }
  std::sort(whole.begin(), whole.end());
  v.whole.resize(whole.size() * (4 + dim * sizeof(float)));
  char* w = v.whole.data();
  for (const auto& [slot, written] : whole) {
    put<uint32_t>(reinterpret_cast<unsigned char*>(w), static_cast<uint32_t>(written));
    std::memcpy(w + 4, originals.whole_.at(slot).data(), dim * sizeof(float));
    w += 4 + dim * sizeof(float);
  }
  return v;
}

void SnapshotAccess::save(const VectorStore& store, const std::string& path, uint64_t journal_sequence) {
  if (!store.is_finalized())
    throw SnapshotError("Cannot save snapshot '" + path + "': the store is not finalized; call finalize() first");
  if (store.removed_count() != 0) throw std::logic_error("save_snapshot: the store holds removed documents");
  save(store, view(store), path, journal_sequence);
}

void SnapshotAccess::save(const VectorStore& store, const SnapshotView& view, const std::string& path,
                          uint64_t journal_sequence) {
  const size_t n = view.slots;
  const size_t dim = store.dimension_;
  if (dim == 0 || dim > VectorStore::MAX_DIMENSION)
    throw SnapshotError("Cannot save snapshot '" + path + "': its dimension, " + std::to_string(dim) +
                        ", is not from 1 to " + std::to_string(VectorStore::MAX_DIMENSION) + ", which open takes");
  const KeywordIndex& index = store.keywords_;
  auto stored = [&](size_t s) { return (view.stored[s / 64] >> (s % 64) & 1) != 0; };
  // The slots written, renumbered densely in order: what a compaction leaves.
  constexpr uint32_t DROPPED = UINT32_MAX;
  const size_t count = view.documents;
  std::vector<uint32_t> to(count == n ? 0 : n, DROPPED);
  if (count != n) {
    uint32_t next = 0;
    for (size_t s = 0; s < n; ++s)
      if (stored(s)) to[s] = next++;
  }

  // Terms and postings, gathered submap after submap: the postings of the
  // slots written, each under its new number; a term none of them holds is
  // left out, as a compaction drops it. Gathered on a thread of its own
  // while the sections before them are written (a tenth of a second at a
  // million documents); it only reads, as the save does.
  std::vector<char> terms;
  std::vector<Posting> postings;
  uint64_t term_count = 0;
  auto gather = [&] {
    postings.reserve(index.posting_count_.load());
    index.terms_.for_each([&](const std::string& term, const PostingList& list) {
      const size_t before = postings.size();
      if (count == n && (list.empty() || list.back().slot < n)) {
        postings.insert(postings.end(), list.begin(), list.end());
      } else {
        for (const Posting& p : list) {
          if (p.slot >= n) continue;
          const uint32_t slot = count == n ? p.slot : to[p.slot];
          if (slot != DROPPED) postings.push_back({slot, p.tf});
        }
        if (postings.size() == before) return;
      }
      unsigned char head[8];
      put<uint32_t>(head, static_cast<uint32_t>(term.size()));
      put<uint32_t>(head + 4, static_cast<uint32_t>(postings.size() - before));
      terms.insert(terms.end(), head, head + 8);
      terms.insert(terms.end(), term.begin(), term.end());
      ++term_count;
    });
  };
  // Declared after what it fills: on a throw it is waited for before they go.
  std::future<void> gathering;
  try {
    gathering = std::async(std::launch::async, gather);
  } catch (const std::system_error&) {
    gather();
  }

  std::vector<uint32_t> lengths(count * 3), tokens(count);
  std::vector<EmbeddingSpan> spans(count);
  static_assert(sizeof(EmbeddingSpan) == 16, "a span is four u32");
  const std::vector<char> analyzer = encode_analyzer(store.analyzer());
  std::vector<Piece> byte_pieces;
  byte_pieces.reserve(count);
  uint64_t bytes = 0;
  for (size_t s = 0, i = 0; s < n; ++s) {
    if (!stored(s)) continue;
    const DocumentStrings d = store.documents_.get(s);
    lengths[3 * i] = static_cast<uint32_t>(d.id.size());
    lengths[3 * i + 1] = static_cast<uint32_t>(d.text.size());
    lengths[3 * i + 2] = static_cast<uint32_t>(d.metadata_json.size());
    const size_t size = d.id.size() + d.text.size() + d.metadata_json.size() + 3;
    byte_pieces.push_back({bytes, const_cast<char*>(d.id.data()), size});
    bytes += size;
    tokens[i] = index.doc_length(s);
    spans[i] = store.documents_.span(s);
    ++i;
  }
  // Runs of slots written that lie together in one chunk of chunk_rows:
  // f(first slot, its new number, slots in the run).
  auto for_each_run = [&](size_t chunk_rows, const auto& f) {
    size_t written = 0;
    for (size_t s = 0; s < n;) {
      if (!stored(s)) {
        ++s;
        continue;
      }
      const size_t chunk_end = std::min(n, (s / chunk_rows + 1) * chunk_rows);
      size_t e = s + 1;
      while (e < chunk_end && stored(e)) ++e;
      f(s, written, e - s);
      written += e - s;
      s = e;
    }
  };
  std::vector<Piece> row_pieces;
  const size_t chunk_rows = store.matrix_.chunk_rows();
  for_each_run(chunk_rows, [&](size_t s, size_t at, size_t rows) {
    const float* row = store.matrix_.chunk(s / chunk_rows) + (s % chunk_rows) * dim;
    row_pieces.push_back({uint64_t{at} * dim * sizeof(float), const_cast<char*>(reinterpret_cast<const char*>(row)),
                          rows * dim * sizeof(float)});
  });

  // The int8 copy as finalize built it: each chunk's codes, then every
  // row's scale, error and norm, array after array.
  const QuantizedMatrix* quantized = store.quantized_.get();
  std::vector<Piece> code_pieces, bound_pieces;
  if (quantized != nullptr) {
    const size_t stride = quantized->stride(), rows = quantized->chunk_rows();
    for_each_run(rows, [&](size_t s, size_t at, size_t length) {
      const int8_t* codes = quantized->chunk_codes(s / rows) + (s % rows) * stride;
      code_pieces.push_back(
          {uint64_t{at} * stride, const_cast<char*>(reinterpret_cast<const char*>(codes)), length * stride});
    });
    for (size_t which = 0; which < 3; ++which) {
      for_each_run(rows, [&](size_t s, size_t at, size_t length) {
        const float* b = which == 0   ? quantized->chunk_scales(s / rows)
                         : which == 1 ? quantized->chunk_errors(s / rows)
                                      : quantized->chunk_norms(s / rows);
        bound_pieces.push_back({(uint64_t{which} * count + at) * sizeof(float),
                                const_cast<char*>(reinterpret_cast<const char*>(b + s % rows)),
                                length * sizeof(float)});
      });
    }
  }
  const bool without_text = !store.keeps_embedding_text();
  const std::vector<double>& factors = view.factors;
  const std::vector<uint8_t>& original_codes = view.original_codes;
  const std::vector<char>& whole = view.whole;
  const size_t sections_written = quantized != nullptr || without_text ? SECTION_COUNT : SECTION_COUNT_V2;

  Section sections[SECTION_COUNT];
  // The sizes of the terms and postings are set once they are gathered.
  uint64_t sizes[SECTION_COUNT] = {uint64_t{count} * dim * sizeof(float),
                                   lengths.size() * sizeof(uint32_t),
                                   bytes,
                                   tokens.size() * sizeof(uint32_t),
                                   0,
                                   0,
                                   spans.size() * sizeof(EmbeddingSpan),
                                   analyzer.size(),
                                   quantized != nullptr ? uint64_t{count} * quantized->stride() : 0,
                                   quantized != nullptr ? uint64_t{count} * 3 * sizeof(float) : 0,
                                   factors.size() * sizeof(double),
                                   original_codes.size(),
                                   whole.size()};
  uint64_t at = aligned(HEADER_BYTES + table_bytes(sections_written));
  auto lay_out = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      sections[i].kind = static_cast<uint32_t>(i + 1);
      sections[i].offset = at;
      sections[i].length = sizes[i];
      at = aligned(at + sizes[i]);
    }
  };
  lay_out(0, 4);

  Writer out(path, store.threads_);
  auto one = [](const void* data, size_t length) {
    return std::vector<Piece>{{0, const_cast<char*>(static_cast<const char*>(data)), length}};
  };
  sections[0].crc = out.section(sections[0].offset, sections[0].length, row_pieces);
  sections[1].crc = out.section(sections[1].offset, sections[1].length, one(lengths.data(), sizes[1]));
  sections[2].crc = out.section(sections[2].offset, sections[2].length, byte_pieces);
  sections[3].crc = out.section(sections[3].offset, sections[3].length, one(tokens.data(), sizes[3]));
  if (gathering.valid()) gathering.get();
  sizes[4] = terms.size();
  sizes[5] = postings.size() * sizeof(Posting);
  lay_out(4, sections_written);

  Header h;
  h.version = sections_written == SECTION_COUNT_V2 ? 2 : SNAPSHOT_FORMAT;
  h.flags = without_text ? WITHOUT_EMBEDDING_TEXT : 0;
  h.file_bytes = sections[sections_written - 1].offset + sections[sections_written - 1].length;
  h.dimension = dim;
  h.capacity = store.capacity_;
  h.documents = count;
  h.terms = term_count;
  h.postings = postings.size();
  h.total_tokens = view.total_tokens;
  h.k1 = view.bm25.k1;
  h.b = view.bm25.b;
  h.delta = view.bm25.delta;
  h.text_field = 0;  // reserved: every store reads "text", else "content"
  h.journal_sequence = journal_sequence;

  sections[4].crc = out.section(sections[4].offset, sections[4].length, one(terms.data(), sizes[4]));
  sections[5].crc = out.section(sections[5].offset, sections[5].length, one(postings.data(), sizes[5]));
  sections[6].crc = out.section(sections[6].offset, sections[6].length, one(spans.data(), sizes[6]));
  sections[7].crc = out.section(sections[7].offset, sections[7].length, one(analyzer.data(), sizes[7]));
  if (sections_written == SECTION_COUNT) {
    sections[8].crc = out.section(sections[8].offset, sections[8].length, code_pieces);
    sections[9].crc = out.section(sections[9].offset, sections[9].length, bound_pieces);
    sections[10].crc = out.section(sections[10].offset, sections[10].length, one(factors.data(), sizes[10]));
    sections[11].crc = out.section(sections[11].offset, sections[11].length, one(original_codes.data(), sizes[11]));
    sections[12].crc = out.section(sections[12].offset, sections[12].length, one(whole.data(), sizes[12]));
  }
  unsigned char head[HEADER_BYTES + TABLE_BYTES];
  encode_header(h, head);
  encode_table(sections, sections_written, head + HEADER_BYTES);
  out.write_at(head, HEADER_BYTES + table_bytes(sections_written), 0);
  out.finish(h.file_bytes);
}

namespace {

class Reader {
public:
  Reader(const std::string& path, unsigned threads) : path_(path), threads_(threads) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, for ever.
    // Reads of a regular file ignore it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) fail(system_error("cannot open it"));
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail(system_error("cannot read its size"));
    if (!S_ISREG(st.st_mode)) fail("it is not a regular file");
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw SnapshotError("Cannot open snapshot '" + path_ + "': " + what);
  }
  [[noreturn]] void damaged(const std::string& what) const { fail("the file is damaged (" + what + ")"); }

  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

  // Reads exactly length bytes at offset; a shorter file means it changed
  // or was cut while being read.
  void read_at(void* data, size_t length, uint64_t offset) const {
    char* p = static_cast<char*>(data);
    while (length > 0) {
      const ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(system_error("reading failed"));
      if (n == 0) fail("the file is truncated: it ended while being read");
      p += n;
      length -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
  }

  // Reads a section into its pieces, checking its checksum. check, if given,
  // runs on the reading thread for each block [lo, hi) once it is read.
  void section(const Section& s, const std::vector<Piece>& pieces,
               const std::function<void(uint64_t lo, uint64_t hi)>& check = {}) const {
    std::vector<uint32_t> crcs(block_count(s.length));
    for_each_block(s.length, pieces, block_workers(s.length, threads_),
                   [&](size_t b, uint64_t lo, uint64_t hi, size_t i, unsigned) {
                     uint32_t crc = 0;
                     for (uint64_t at = lo; at < hi; ++i) {
                       const Piece& p = pieces[i];
                       const uint64_t from = std::max(at, p.at), to = std::min(hi, p.at + p.length);
                       if (to > from) {
                         char* dest = p.data + (from - p.at);
                         read_at(dest, to - from, s.offset + from);
                         crc = crc32c(crc, dest, to - from);
                       }
                       at = std::max(at, to);
                     }
                     crcs[b] = crc;
                     if (check) check(lo, hi);
                   });
    if (crc32c(0, crcs.data(), crcs.size() * sizeof(uint32_t)) != s.crc)
      damaged("the checksum of its " + std::string(KIND_NAMES[s.kind]) + " does not match");
  }

  // Checks a section's checksum without keeping its bytes.
  void verify(const Section& s) const {
    std::vector<uint32_t> crcs(block_count(s.length));
    const unsigned workers = block_workers(s.length, threads_);
    std::vector<std::vector<char>> buffers(workers);
    for_each_block(s.length, {{0, nullptr, static_cast<size_t>(s.length)}}, workers,
                   [&](size_t b, uint64_t lo, uint64_t hi, size_t, unsigned worker) {
                     std::vector<char>& buffer = buffers[worker];
                     buffer.resize(BLOCK_BYTES);
                     read_at(buffer.data(), hi - lo, s.offset + lo);
                     crcs[b] = crc32c(0, buffer.data(), hi - lo);
                   });
    if (crc32c(0, crcs.data(), crcs.size() * sizeof(uint32_t)) != s.crc)
      damaged("the checksum of its " + std::string(KIND_NAMES[s.kind]) + " does not match");
  }

  template <class T>
  std::vector<T> section_vector(const Section& s) const {
    std::vector<T> v(static_cast<size_t>(s.length / sizeof(T)));
    section(s, {{0, reinterpret_cast<char*>(v.data()), static_cast<size_t>(s.length)}});
    return v;
  }

  unsigned threads() const { return threads_; }

private:
  std::string path_;
  unsigned threads_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A snapshot file mapped read-only and shared: its pages are the page
// cache's, the same in every process that maps the file.
class MappedFile {
public:
  MappedFile(const Reader& in, size_t length) : length_(length) {
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, in.fd(), 0);
    if (p == MAP_FAILED) in.fail(system_error("cannot map it"));
    data_ = static_cast<const char*>(p);
  }
  ~MappedFile() { ::munmap(const_cast<char*>(data_), length_); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* data() const { return data_; }

private:
  const char* data_ = nullptr;
  size_t length_;
};

// The checksum of a section that lies in memory, its blocks' on several threads.
uint32_t section_crc(const char* bytes, uint64_t length, unsigned threads) {
  std::vector<uint32_t> crcs(block_count(length));
  parallel_for(crcs.size(), block_workers(length, threads), [&](size_t b, unsigned) {
    const uint64_t lo = b * uint64_t{BLOCK_BYTES};
    crcs[b] = crc32c(0, bytes + lo, static_cast<size_t>(std::min<uint64_t>(length, lo + BLOCK_BYTES) - lo));
  });
  return crc32c(0, crcs.data(), crcs.size() * sizeof(uint32_t));
}

// Large runs of fresh memory fill several times faster in 2 MiB pages; a hint
// only, for the whole pages inside the range.
void offer_huge_pages(char* p, size_t length) {
  constexpr uintptr_t HUGE = 2u << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + length) & ~(HUGE - 1);
#if defined(MADV_HUGEPAGE)
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)from;
  (void)to;
#endif
}

bool mul_fits(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// A number as JavaScript writes it: the shortest text that reads back to it.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char text[32];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

// The first fault the reading threads found in the values; the lowest
// document or row wins, so the message does not depend on the threads' order.
class FirstFault {
public:
  void note(uint64_t where, std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (what_.empty() || where < where_) {
      where_ = where;
      what_ = std::move(what);
    }
  }
  const std::string& what() const { return what_; }

private:
  std::mutex mutex_;
  uint64_t where_ = 0;
  std::string what_;
};

// How far finalize's rows may be from unit length: scaling in double and
// rounding each value to float leaves a squared length within about 1e-7 of 1.
constexpr double UNIT_TOLERANCE = 1e-5;

// A row as finalize leaves it: of unit length, or left as it was where its
// squared length is not above the epsilon. A value that is not finite makes
// the squared length NaN or infinite, which neither admits.
bool row_as_finalized(double squared) {
  return squared <= static_cast<double>(VectorStore::NORM_EPSILON) || std::fabs(squared - 1) <= UNIT_TOLERANCE;
}

// The [begin, end) of the value of the object's first member named
// "embedding" (unescaped, as JSON.parse reads it), when it is an array of
// numbers alone, checked one by one and counted; false when there is none.
// Members before it are only passed over: check_json_value checks them.
bool embedding_member(std::string_view object, size_t& begin, size_t& end, size_t& values) {
  size_t i = 1;
  auto blanks = [&] {
    while (i < object.size() && is_json_space(object[i])) ++i;
  };
  std::string name;
  for (;;) {
    blanks();
    size_t next = 0;
    if (i >= object.size() || object[i] != '"' || !skip_json_value(object, i, next)) return false;
    if (!decode_json_string(object.substr(i + 1, next - i - 2), name)) return false;
    i = next;
    blanks();
    if (i >= object.size() || object[i] != ':') return false;
    ++i;
    blanks();
    if (name == "embedding") {
      end = check_number_array(object, i, values);
      begin = i;
      return end != std::string_view::npos;
    }
    if (!skip_json_value(object, i, next)) return false;
    i = next;
    blanks();
    if (i >= object.size() || object[i] != ',') return false;
    ++i;
  }
}

// Why a document's bytes are not what a store holds, or "" when they are:
// delimited, its id WTF-8 and text UTF-8, its metadata a JSON object as a loader
// takes it, with its embedding of `dimension` numbers where its span says.
// scratch holds the metadata without its embedding's numbers, which are most
// of its bytes and checked already, for check_json_value.
std::string document_fault(const char* p, uint32_t id, uint32_t text, uint32_t metadata, const EmbeddingSpan& span,
                           size_t dimension, std::string& scratch) {
  if (p[id] != '\0' || p[id + 1 + text] != '\0' || p[id + text + metadata + 2] != '\0')
    return "bytes are not delimited";
  // An id keeps a lone surrogate as itself (WTF-8), as loads and addDocument store it.
  if (!is_wtf8(std::string_view(p, id))) return "id is not UTF-8";
  if (!simdjson::validate_utf8(p + id + 1, text)) return "text is not UTF-8";
  const std::string_view m(p + id + text + 2, metadata);
  if (!simdjson::validate_utf8(m.data(), m.size())) return "metadata is not UTF-8";
  auto is_json = [](std::string_view t, JsonCheck& check) {
    if (t.empty()) return false;
    check = check_json_value(t, 0);
    size_t after = check.end;
    while (after < t.size() && is_json_space(t[after])) ++after;
    return check.error == simdjson::SUCCESS && after == t.size();
  };
  JsonCheck check;
  size_t begin = 0, end = 0, values = 0;
  if (m.empty() || m[0] != '{' || !embedding_member(m, begin, end, values)) {
    if (!is_json(m, check)) return "metadata is not JSON";
    if (m[0] != '{') return "metadata is not a JSON object";
    return "metadata holds no array of numbers named 'embedding'";
  }
  scratch.assign(m.data(), begin);
  scratch.append("[]");
  scratch.append(m.data() + end, m.size() - end);
  if (!is_json(scratch, check)) return "metadata is not JSON";
  if (!check.repeated.empty()) return "metadata holds the member '" + check.repeated + "' twice";
  if (values != dimension)
    return "embedding in its metadata holds " + std::to_string(values) + " values, not " + std::to_string(dimension);
  const EmbeddingSpan expect = locate_embedding(m, m.substr(begin, end - begin));
  if (span.array_begin != expect.array_begin || span.array_end != expect.array_end ||
      span.cut_begin != expect.cut_begin || span.cut_end != expect.cut_end)
    return "embedding span does not match its metadata";
  return "";
}

// Calls f(i) for the items whose bytes [start(i), start(i + 1)) lie in [lo, hi);
// starts holds count + 1 ascending offsets.
template <class F>
void for_items_within(const std::vector<uint64_t>& starts, uint64_t lo, uint64_t hi, F&& f) {
  auto it = std::lower_bound(starts.begin(), starts.end() - 1, lo);
  for (size_t i = static_cast<size_t>(it - starts.begin()); i + 1 < starts.size() && starts[i + 1] <= hi; ++i) f(i);
}

// The items that cross a block boundary, which no block holds whole.
std::vector<size_t> items_across_blocks(const std::vector<uint64_t>& starts) {
  std::vector<size_t> out;
  for (uint64_t b = BLOCK_BYTES; b < starts.back(); b += BLOCK_BYTES) {
    const size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), b) - starts.begin()) - 1;
    if (starts[i] != b && (out.empty() || out.back() != i)) out.push_back(i);
  }
  return out;
}

}  // namespace

// The record that recovers each row's values before scaling, checked to be
// what scaling those values records, and leads to the stored row.
void SnapshotAccess::read_original_rows(const Reader& in, const Section* sections, VectorStore& s, size_t n,
                                        bool check) {
  OriginalRows& o = s.originals_;
  const size_t dim = s.dimension_;
  o.dimension_ = dim;
  o.code_bytes_ = (dim * 2 + 7) / 8;
  o.factors_.resize(n);
  o.codes_.resize(n * o.code_bytes_);
  in.section(sections[10], {{0, reinterpret_cast<char*>(o.factors_.data()), n * sizeof(double)}});
  in.section(sections[11], {{0, reinterpret_cast<char*>(o.codes_.data()), n * o.code_bytes_}});
  const std::vector<char> whole = in.section_vector<char>(sections[12]);
  const size_t record = 4 + dim * sizeof(float);
  o.whole_.clear();
  for (size_t at = 0; at < whole.size(); at += record) {
    const uint32_t slot = take<uint32_t>(reinterpret_cast<const unsigned char*>(whole.data() + at));
    if (slot >= n ||
        (at != 0 && slot <= take<uint32_t>(reinterpret_cast<const unsigned char*>(whole.data() + at - record))))
      in.damaged("the original rows kept whole are not in slot order, each below the document count");
    std::vector<float> values(dim);
    std::memcpy(values.data(), whole.data() + at + 4, dim * sizeof(float));
    o.whole_.emplace(slot, std::move(values));
  }
  if (!check) return;
  FirstFault fault;
  constexpr size_t BLOCK = 1024;
  parallel_for((n + BLOCK - 1) / BLOCK, workers_for(n * dim * sizeof(float), in.threads()), [&](size_t b, unsigned) {
    std::vector<float> scratch;
    for (size_t r = b * BLOCK; r < std::min(n, (b + 1) * BLOCK); ++r) {
      const std::string why = o.fault(s.matrix_, r, VectorStore::NORM_EPSILON, scratch);
      if (!why.empty()) fault.note(r, "original row " + std::to_string(r) + "'s " + why);
    }
  });
  if (!fault.what().empty()) in.damaged(fault.what());
}

// The int8 copy read where finalize would build it, each row's codes and
// bounds checked against its row in one pass.
void SnapshotAccess::read_int8_codes(const Reader& in, const Section* sections, QuantizedMatrix& q,
                                     const EmbeddingMatrix& rows, size_t n) {
  std::vector<Piece> codes, bounds;
  const size_t chunk = q.chunk_rows_, stride = q.stride_;
  for (size_t first = 0; first < n; first += chunk) {
    char* c = static_cast<char*>(q.chunks_.ensure(first / chunk));
    if (c == nullptr) throw std::bad_alloc();
    codes.push_back({uint64_t{first} * stride, c, std::min(chunk, n - first) * stride});
  }
  for (size_t which = 0; which < 3; ++which) {
    for (size_t first = 0; first < n; first += chunk) {
      char* c = static_cast<char*>(q.chunks_.get(first / chunk)) + chunk * stride + which * chunk * sizeof(float);
      bounds.push_back({(uint64_t{which} * n + first) * sizeof(float), c, std::min(chunk, n - first) * sizeof(float)});
    }
  }
  // The bounds first, so that the threads reading the codes check each row
  // they complete; the rows that cross a block boundary once all are read.
  in.section(sections[9], bounds);
  FirstFault fault;
  std::vector<uint64_t> starts(n + 1);
  for (size_t r = 0; r <= n; ++r) starts[r] = uint64_t{r} * stride;
  auto check = [&](size_t r) {
    if (!q.bounds_hold(r, rows.row(r)))
      fault.note(r, "row " + std::to_string(r) + "'s int8 codes and bounds do not hold for its embedding row");
  };
  in.section(sections[8], codes, [&](uint64_t lo, uint64_t hi) { for_items_within(starts, lo, hi, check); });
  for (size_t r : items_across_blocks(starts)) check(r);
  if (!fault.what().empty()) in.damaged(fault.what());
}

// The keyword index from the token counts, terms and postings sections,
// wherever they lie: copied into the index or left there as views, each list
// checked.
void SnapshotAccess::read_keyword_index(const Reader& in, const Header& h, VectorStore& s, size_t n,
                                        const uint32_t* tokens, std::string_view terms, PostingRun postings, bool sums,
                                        bool views) {
  KeywordIndex& index = s.keywords_;
  std::atomic<uint64_t> summed{0};
  parallel_for((n + KeywordIndex::CHUNK_SLOTS - 1) / KeywordIndex::CHUNK_SLOTS, workers_for(n * 8, in.threads()),
               [&](size_t c, unsigned) {
                 const size_t first = c * KeywordIndex::CHUNK_SLOTS;
                 const size_t count = std::min(n - first, KeywordIndex::CHUNK_SLOTS);
                 std::memcpy(index.lengths_.get(c), tokens + first, count * sizeof(uint32_t));
                 uint64_t sum = 0;
                 for (size_t d = first; d < first + count; ++d) sum += tokens[d];
                 summed.fetch_add(sum);
               });
  const uint64_t total = summed.load();
  if (total != h.total_tokens) in.damaged("the token counts do not add up");
  struct Term {
    std::string_view text;
    size_t first, count;
  };
  constexpr size_t SUBMAPS = ShardedMap<PostingList>::SUBMAP_COUNT;
  std::vector<Term> by_submap[SUBMAPS];
  std::vector<size_t> list_starts;  // where each list begins in the postings, in file order
  size_t at = 0, next = 0;
  for (uint64_t t = 0; t < h.terms; ++t) {
    if (terms.size() - at < 8) in.damaged("the terms are cut short");
    const uint32_t length = take<uint32_t>(reinterpret_cast<const unsigned char*>(terms.data() + at));
    const uint32_t count = take<uint32_t>(reinterpret_cast<const unsigned char*>(terms.data() + at + 4));
    at += 8;
    if (length == 0 || terms.size() - at < length || count == 0 || postings.size() - next < count)
      in.damaged("a term is malformed");
    const std::string_view text(terms.data() + at, length);
    by_submap[index.terms_.submap_of(text)].push_back({text, next, count});
    list_starts.push_back(next);
    at += length;
    next += count;
  }
  if (at != terms.size() || next != postings.size()) in.damaged("the terms and postings do not match");
  std::atomic<bool> bad{false};
  std::atomic<size_t> bytes{0};
  // A document's token count is the sum of its term frequencies, as indexing counts them.
  std::unique_ptr<std::atomic<uint64_t>[]> counted(sums ? new std::atomic<uint64_t>[n]() : nullptr);
  // The dictionary a submap to a worker, and the postings checked beside it
  // in even runs (a submap holding the longest lists would keep one worker
  // checking long after the others): each posting names a document below the
  // count, in order within its list.
  constexpr size_t CHECK_RUN = size_t{1} << 16;
  const size_t runs = (postings.size() + CHECK_RUN - 1) / CHECK_RUN;
  parallel_for(SUBMAPS + runs, workers_for(postings.size() * sizeof(Posting), in.threads()), [&](size_t i, unsigned) {
    if (i >= SUBMAPS) {
      const size_t from = (i - SUBMAPS) * CHECK_RUN, to = std::min(postings.size(), from + CHECK_RUN);
      auto start = std::lower_bound(list_starts.begin(), list_starts.end(), from);
      const Posting* p = postings.data();
      for (size_t j = from; j < to; ++j) {
        const bool first = start != list_starts.end() && *start == j;
        if (first) ++start;
        if (p[j].slot >= n || p[j].tf == 0 || (!first && p[j].slot <= p[j - 1].slot)) {
          bad.store(true);
          continue;
        }
        if (sums) counted[p[j].slot].fetch_add(p[j].tf, std::memory_order_relaxed);
      }
      return;
    }
    size_t mine = 0;
    index.terms_.with_submap(i, [&](auto& map) {
      map.reserve(by_submap[i].size());
      for (const Term& t : by_submap[i]) {
        const Posting* first = postings.data() + t.first;
        auto [it, fresh] =
            map.try_emplace(std::string(t.text), views ? PostingList::view(first, t.count)
                                                       : PostingList(std::vector<Posting>(first, first + t.count)));
        if (!fresh) bad.store(true);
        mine += it->second.capacity() * sizeof(Posting);
      }
    });
    bytes.fetch_add(mine);
  });
  if (bad.load()) in.damaged("a posting list is malformed");
  for (size_t d = 0; sums && d < n; ++d) {
    const uint64_t sum = counted[d].load(std::memory_order_relaxed);
    if (sum != tokens[d]) {
      in.damaged("document " + std::to_string(d) + "'s token count (" + std::to_string(tokens[d]) +
                 ") is not the sum of its term frequencies (" + std::to_string(sum) + ")");
    }
  }

  index.total_tokens_.store(total);
  index.documents_.store(n);
  index.posting_count_.store(postings.size());
  index.posting_bytes_.store(bytes.load());
  index.viewed_ = views ? postings.size() : 0;
  // The lists are in slot order already; finish makes their block bounds,
  // which views leave to the first search of each term.
  if (views)
    index.finish_views();
  else
    index.finish(in.threads());
}

// A mapped snapshot: rows, int8 codes and document bytes read where they
// lie, every offset, length, count and id that leads into them checked
// first; the rest read as the copying open reads it.
void SnapshotAccess::read_mapped(const Reader& in, const Header& h, const Section* sections, size_t count,
                                 bool saved_codes, VectorStore& s, bool verify) {
  const size_t n = static_cast<size_t>(h.documents), dim = static_cast<size_t>(h.dimension);
  // Read in place, each section must start where a save puts it, so that
  // its values are aligned.
  for (size_t i = 0; i < count; ++i) {
    if (sections[i].offset % ALIGNMENT != 0)
      in.damaged("the " + std::string(KIND_NAMES[i + 1]) + " do not start at a 64-byte boundary");
  }
  auto file = std::make_shared<const MappedFile>(in, static_cast<size_t>(h.file_bytes));
  const char* base = file->data();
  auto at = [&](size_t i) { return base + sections[i].offset; };
  if (verify) {
    for (size_t i = 0; i < count; ++i) {
      if (section_crc(at(i), sections[i].length, in.threads()) != sections[i].crc)
        in.damaged("the checksum of its " + std::string(KIND_NAMES[i + 1]) + " does not match");
    }
  }
  FirstFault fault;
  constexpr size_t BLOCK = 1024;
  auto each = [&](size_t items, size_t bytes, const std::function<void(size_t, std::string&)>& check) {
    parallel_for((items + BLOCK - 1) / BLOCK, workers_for(bytes, in.threads()), [&](size_t b, unsigned) {
      std::string scratch;
      for (size_t i = b * BLOCK; i < std::min(items, (b + 1) * BLOCK); ++i) check(i, scratch);
    });
    if (!fault.what().empty()) in.damaged(fault.what());
  };

  // The rows: whole chunks in place, the last chunk's copied, so that rows
  // added after the open follow them in the store's own memory.
  const size_t row_bytes = dim * sizeof(float);
  const size_t chunk_rows = s.matrix_.chunk_rows(), full = n / chunk_rows, rest = n % chunk_rows;
  s.matrix_.adopt(reinterpret_cast<const float*>(at(0)), full);
  if (rest != 0) {
    if (!s.matrix_.ensure(full * chunk_rows)) throw std::bad_alloc();
    std::memcpy(s.matrix_.row(full * chunk_rows), at(0) + full * chunk_rows * row_bytes, rest * row_bytes);
  }
  if (verify) {
    each(n, n * row_bytes, [&](size_t r, std::string&) {
      const double squared = squared_norm(s.matrix_.row(r), dim);
      if (!row_as_finalized(squared))
        fault.note(r, "embedding row " + std::to_string(r) + " is not of unit length: its squared length is " +
                          number_text(squared));
    });
  }

  // The documents: their lengths and spans read where they lie, and their
  // bytes, in blocks on the store's threads: each block's bytes summed
  // first, then each document set at its start.
  const auto* lengths = reinterpret_cast<const uint32_t*>(at(1));
  const auto* spans = reinterpret_cast<const EmbeddingSpan*>(at(6));
  constexpr size_t DOCUMENT_BLOCK = 16384;
  const size_t blocks = (n + DOCUMENT_BLOCK - 1) / DOCUMENT_BLOCK;
  const unsigned document_workers = workers_for(n * 64, in.threads());
  std::vector<uint64_t> block_start(blocks + 1, 0);
  parallel_for(blocks, document_workers, [&](size_t b, unsigned) {
    uint64_t sum = 0;
    for (size_t d = b * DOCUMENT_BLOCK; d < std::min(n, (b + 1) * DOCUMENT_BLOCK); ++d) {
      const EmbeddingSpan& e = spans[d];
      if (!(e.cut_begin <= e.array_begin && e.array_begin <= e.array_end && e.array_end <= e.cut_end &&
            e.cut_end <= lengths[3 * d + 2])) {
        fault.note(d, "an embedding span lies outside its document");
        return;
      }
      const uint64_t size = uint64_t{lengths[3 * d]} + lengths[3 * d + 1] + lengths[3 * d + 2] + 3;
      if (size > VectorStore::MAX_DOCUMENT_BYTES + 3) {
        fault.note(d, "a document larger than any store holds");
        return;
      }
      sum += size;
    }
    block_start[b + 1] = sum;
  });
  if (!fault.what().empty()) in.damaged(fault.what());
  for (size_t b = 0; b < blocks; ++b) block_start[b + 1] += block_start[b];
  if (block_start[blocks] != sections[2].length) in.damaged("the document bytes do not match their lengths");
  const char* bytes = at(2);
  const size_t embedding_values = s.embedding_text_ ? dim : 0;
  parallel_for(blocks, document_workers, [&](size_t b, unsigned) {
    std::string scratch;
    uint64_t start = block_start[b];
    for (size_t d = b * DOCUMENT_BLOCK; d < std::min(n, (b + 1) * DOCUMENT_BLOCK); ++d) {
      const uint32_t* l = lengths + 3 * d;
      if (verify) {
        const std::string why = document_fault(bytes + start, l[0], l[1], l[2], spans[d], embedding_values, scratch);
        if (!why.empty()) fault.note(d, "document " + std::to_string(d) + "'s " + why);
      }
      s.documents_.set(d, bytes + start, l[0], l[1], l[2]);
      s.documents_.set_span(d, spans[d]);
      start += uint64_t{l[0]} + l[1] + l[2] + 3;
    }
  });
  if (!fault.what().empty()) in.damaged(fault.what());
  s.arena_->adopt(std::string_view(bytes, static_cast<size_t>(sections[2].length)), file);

  read_keyword_index(
      in, h, s, n, reinterpret_cast<const uint32_t*>(at(3)),
      std::string_view(at(4), static_cast<size_t>(sections[4].length)),
      {reinterpret_cast<const Posting*>(at(5)), static_cast<size_t>(sections[5].length / sizeof(Posting))}, verify,
      true);
  s.doc_count_.store(n);
  s.bm25_ = Bm25Parameters{h.k1, h.b, h.delta};
  if (!s.embedding_text_) read_original_rows(in, sections, s, n, verify);

  // The int8 copy as the rows: whole chunks in place, the last one copied.
  if (s.quantized_ != nullptr && saved_codes) {
    QuantizedMatrix& q = *s.quantized_;
    const size_t stride = q.stride_;
    const auto* codes = reinterpret_cast<const int8_t*>(at(8));
    const auto* bounds = reinterpret_cast<const float*>(at(9));
    q.adopt(codes, bounds, bounds + n, bounds + 2 * n, full);
    if (rest != 0) {
      char* c = static_cast<char*>(q.chunks_.ensure(full));
      if (c == nullptr) throw std::bad_alloc();
      std::memcpy(c, codes + full * chunk_rows * stride, rest * stride);
      for (size_t which = 0; which < 3; ++which)
        std::memcpy(c + chunk_rows * stride + which * chunk_rows * sizeof(float),
                    bounds + which * n + full * chunk_rows, rest * sizeof(float));
    }
    if (verify) {
      each(n, n * stride, [&](size_t r, std::string&) {
        if (!q.bounds_hold(r, s.matrix_.row(r)))
          fault.note(r, "row " + std::to_string(r) + "'s int8 codes and bounds do not hold for its embedding row");
      });
    }
  } else if (s.quantized_ != nullptr) {
    if (!s.quantized_->build(s.matrix_, n, s.threads_)) throw std::bad_alloc();
  }
  s.mapping_ = file;
  s.finalized_.store(true);
}

std::unique_ptr<VectorStore> SnapshotAccess::open(const std::string& path, size_t capacity, unsigned threads,
                                                  VectorScan scan, uint64_t* journal_sequence,
                                                  const SnapshotOpening& how) {
  Reader in(path, threads == 0 ? hardware_threads() : threads);
  unsigned char head[HEADER_BYTES + TABLE_BYTES];
  const uint64_t have = in.size();
  // A prefix of the magic is a snapshot cut short; anything else is foreign.
  const size_t probe = static_cast<size_t>(std::min<uint64_t>(have, sizeof MAGIC));
  in.read_at(head, probe, 0);
  if (std::memcmp(head, MAGIC, probe) != 0 || probe == 0) in.fail("it is not a hybridstore snapshot");
  auto truncated_header = [&] {
    in.fail("the file is truncated: " + std::to_string(have) + " bytes, shorter than its header");
  };
  if (have < HEADER_BYTES + table_bytes(SECTION_COUNT_V2)) truncated_header();
  in.read_at(head, HEADER_BYTES, 0);
  Header h;
  h.version = take<uint32_t>(head + 8);
  if (take<uint32_t>(head + 124) != crc32c(0, head, 124)) in.damaged("the header checksum does not match");
  if (h.version > SNAPSHOT_FORMAT) {
    in.fail("it was written by a newer version of hybridstore (format " + std::to_string(h.version) +
            "; this version reads format " + std::to_string(SNAPSHOT_FORMAT) + ")");
  }
  if (h.version < 2) {
    in.fail("it was written in format " + std::to_string(h.version) +
            ", which this version of hybridstore no longer reads (it reads format " + std::to_string(SNAPSHOT_FORMAT) +
            "); save the store again");
  }
  const size_t count = h.version == 2 ? SECTION_COUNT_V2 : SECTION_COUNT;
  h.flags = h.version == 2 ? 0 : take<uint32_t>(head + 108);
  if (take<uint32_t>(head + 12) != HEADER_BYTES || take<uint32_t>(head + 100) != count ||
      take<uint32_t>(head + 104) != BLOCK_BYTES || (h.flags & ~WITHOUT_EMBEDDING_TEXT) != 0) {
    in.damaged("unknown header fields");
  }
  if (have < HEADER_BYTES + table_bytes(count)) truncated_header();
  in.read_at(head + HEADER_BYTES, table_bytes(count), HEADER_BYTES);
  h.file_bytes = take<uint64_t>(head + 16);
  h.dimension = take<uint64_t>(head + 24);
  h.capacity = take<uint64_t>(head + 32);
  h.documents = take<uint64_t>(head + 40);
  h.terms = take<uint64_t>(head + 48);
  h.postings = take<uint64_t>(head + 56);
  h.total_tokens = take<uint64_t>(head + 64);
  h.k1 = take<double>(head + 72);
  h.b = take<double>(head + 80);
  h.delta = take<double>(head + 88);
  h.text_field = take<uint32_t>(head + 96);
  h.journal_sequence = take<uint64_t>(head + 112);
  if (journal_sequence != nullptr) *journal_sequence = h.journal_sequence;
  if (have < h.file_bytes) {
    in.fail("the file is truncated: " + std::to_string(have) + " bytes of " + std::to_string(h.file_bytes));
  }
  if (have > h.file_bytes) in.damaged(std::to_string(have - h.file_bytes) + " bytes after its end");
  const unsigned char* table = head + HEADER_BYTES;
  if (take<uint32_t>(table + count * ENTRY_BYTES) != crc32c(0, table, count * ENTRY_BYTES))
    in.damaged("the section table checksum does not match");
  Section sections[SECTION_COUNT];
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* e = table + i * ENTRY_BYTES;
    sections[i] = {take<uint32_t>(e), take<uint64_t>(e + 8), take<uint64_t>(e + 16), take<uint32_t>(e + 24)};
    if (sections[i].kind != i + 1) in.damaged("unknown section kind");
    if (sections[i].offset < HEADER_BYTES + table_bytes(count) || sections[i].offset > h.file_bytes ||
        sections[i].length > h.file_bytes - sections[i].offset) {
      in.damaged("the " + std::string(KIND_NAMES[i + 1]) + " lie outside the file");
    }
  }

  // Every count agrees with the sections' lengths, which the file bounds.
  uint64_t expect = 0;
  const uint64_t n = h.documents;
  if (h.capacity == 0 || h.capacity > VectorStore::MAX_CAPACITY || n > h.capacity) in.damaged("bad document counts");
  if (h.text_field != 0) in.damaged("unknown header fields");
  // The values a store can hold, by the rules of the constructor and setBM25Parameters.
  if (h.dimension == 0 || h.dimension > VectorStore::MAX_DIMENSION) {
    in.damaged("its dimension is " + std::to_string(h.dimension) +
               "; a store's dimension is a whole number from 1 to " + std::to_string(VectorStore::MAX_DIMENSION));
  }
  if (!Bm25Parameters{h.k1, h.b, h.delta}.valid()) {
    in.damaged("its BM25 parameters (k1 " + number_text(h.k1) + ", b " + number_text(h.b) + ", delta " +
               number_text(h.delta) +
               ") are not those setBM25Parameters takes: a finite k1 >= 0, 0 <= b <= 1, a finite delta >= 0");
  }
  if (!mul_fits(n, h.dimension, expect) || !mul_fits(expect, sizeof(float), expect) || sections[0].length != expect ||
      sections[1].length != n * 12 || sections[3].length != n * 4 || !mul_fits(h.postings, sizeof(Posting), expect) ||
      sections[5].length != expect || sections[6].length != n * sizeof(EmbeddingSpan)) {
    in.damaged("section lengths do not match the counts");
  }
  // Format 3's sections: the int8 copy whole or absent, and the original
  // rows' record exactly where no embedding text is kept.
  const bool without_text = (h.flags & WITHOUT_EMBEDDING_TEXT) != 0;
  const size_t dim = static_cast<size_t>(h.dimension);
  const uint64_t stride = (h.dimension + 31) / 32 * 32, code_bytes = (h.dimension * 2 + 7) / 8;
  const uint64_t whole_bytes = 4 + h.dimension * sizeof(float);
  const bool saved_codes = sections[8].length != 0 || sections[9].length != 0;
  if (saved_codes && (sections[8].length != n * stride || sections[9].length != n * 3 * sizeof(float)))
    in.damaged("the int8 codes' lengths do not match the counts");
  if (without_text ? sections[10].length != n * sizeof(double) || sections[11].length != n * code_bytes ||
                         sections[12].length % whole_bytes != 0 || sections[12].length / whole_bytes > n
                   : sections[10].length != 0 || sections[11].length != 0 || sections[12].length != 0)
    in.damaged("the original rows' lengths do not match the counts");
  if (capacity == 0) capacity = static_cast<size_t>(h.capacity);
  if (n > capacity) {
    in.fail("it holds " + std::to_string(n) + " documents, more than the capacity of " + std::to_string(capacity));
  }

  // The terms were analysed so: queries must be too.
  std::shared_ptr<const Analyzer> analyzer;
  if (sections[7].length != 0) {
    AnalyzerConfig config;
    if (!decode_analyzer(in.section_vector<char>(sections[7]), config)) in.damaged("the analyzer is malformed");
    try {
      analyzer = std::make_shared<const Analyzer>(std::move(config));
    } catch (const std::invalid_argument&) {
      in.damaged("its analyzer is unknown");
    }
  }
  auto store = std::make_unique<VectorStore>(static_cast<size_t>(h.dimension), capacity, in.threads(), scan,
                                             !without_text, std::move(analyzer));
  VectorStore& s = *store;
  for (size_t slot = 0; slot < n; slot += DocumentTable::CHUNK_SLOTS) {
    if (!s.documents_.ensure(slot) || !s.keywords_.ensure(slot)) throw std::bad_alloc();
  }
  if (how.map) {
    read_mapped(in, h, sections, count, saved_codes, s, how.verify);
    return store;
  }
  std::vector<Piece> rows;
  const size_t chunk_rows = s.matrix_.chunk_rows();
  for (size_t first = 0; dim != 0 && first < n; first += chunk_rows) {
    if (!s.matrix_.ensure(first)) throw std::bad_alloc();
    rows.push_back({first * dim * sizeof(float), reinterpret_cast<char*>(s.matrix_.row(first)),
                    std::min<size_t>(chunk_rows, n - first) * dim * sizeof(float)});
  }
  // Each row as finalize leaves it, checked by the thread that read it; the
  // few rows that cross a block boundary once all are read.
  FirstFault fault;
  std::vector<uint64_t> row_starts(n + 1);
  for (size_t r = 0; r <= n; ++r) row_starts[r] = uint64_t{r} * dim * sizeof(float);
  auto check_row = [&](size_t r) {
    const double squared = squared_norm(s.matrix_.row(r), dim);
    if (!row_as_finalized(squared)) {
      fault.note(r, "embedding row " + std::to_string(r) + " is not of unit length: its squared length is " +
                        number_text(squared));
    }
  };
  in.section(sections[0], rows, [&](uint64_t lo, uint64_t hi) { for_items_within(row_starts, lo, hi, check_row); });
  for (size_t r : items_across_blocks(row_starts)) check_row(r);
  if (!fault.what().empty()) in.damaged(fault.what());

  // Documents: lengths and embedding spans, then their bytes straight into
  // the arena, in runs of whole documents that each fit a block (or one
  // document, where it is larger).
  const std::vector<uint32_t> lengths = in.section_vector<uint32_t>(sections[1]);
  const std::vector<EmbeddingSpan> spans = in.section_vector<EmbeddingSpan>(sections[6]);
  for (size_t d = 0; d < n; ++d) {
    const EmbeddingSpan& e = spans[d];
    if (!(e.cut_begin <= e.array_begin && e.array_begin <= e.array_end && e.array_end <= e.cut_end &&
          e.cut_end <= lengths[3 * d + 2]))
      in.damaged("an embedding span lies outside its document");
  }
  std::vector<uint64_t> starts(n + 1, 0);
  for (size_t d = 0; d < n; ++d) {
    const uint64_t size = uint64_t{lengths[3 * d]} + lengths[3 * d + 1] + lengths[3 * d + 2] + 3;
    if (size > VectorStore::MAX_DOCUMENT_BYTES + 3) in.damaged("a document larger than any store holds");
    starts[d + 1] = starts[d] + size;
  }
  if (starts[n] != sections[2].length) in.damaged("the document bytes do not match their lengths");
  std::vector<Piece> runs;
  std::vector<char*> base(n);
  for (size_t d = 0; d < n;) {
    size_t end = d;
    while (end < n && (end == d || starts[end + 1] - starts[d] <= ArenaAllocator::BLOCK_SIZE)) ++end;
    const size_t run = static_cast<size_t>(starts[end] - starts[d]);
    char* p = static_cast<char*>(s.arena_->allocate(run, 64));
    if (p == nullptr) throw std::bad_alloc();
    offer_huge_pages(p, run);
    runs.push_back({starts[d], p, run});
    for (size_t i = d; i < end; ++i) base[i] = p + (starts[i] - starts[d]);
    d = end;
  }
  // Each document as a store holds it, checked as its rows are; without
  // the embedding text kept, its embedding's array is empty.
  const size_t embedding_values = without_text ? 0 : dim;
  auto check_document = [&](size_t d, std::string& scratch) {
    const std::string why = document_fault(base[d], lengths[3 * d], lengths[3 * d + 1], lengths[3 * d + 2], spans[d],
                                           embedding_values, scratch);
    if (!why.empty()) fault.note(d, "document " + std::to_string(d) + "'s " + why);
  };
  in.section(sections[2], runs, [&](uint64_t lo, uint64_t hi) {
    std::string scratch;
    for_items_within(starts, lo, hi, [&](size_t d) { check_document(d, scratch); });
  });
  std::string scratch;
  for (size_t d : items_across_blocks(starts)) check_document(d, scratch);
  if (!fault.what().empty()) in.damaged(fault.what());
  for (size_t d = 0; d < n; ++d) {
    s.documents_.set(d, base[d], lengths[3 * d], lengths[3 * d + 1], lengths[3 * d + 2]);
    s.documents_.set_span(d, spans[d]);
  }

  // The keyword index.
  const std::vector<uint32_t> tokens = in.section_vector<uint32_t>(sections[3]);
  const std::vector<char> terms = in.section_vector<char>(sections[4]);
  const std::vector<Posting> postings = in.section_vector<Posting>(sections[5]);
  read_keyword_index(in, h, s, n, tokens.data(), std::string_view(terms.data(), terms.size()),
                     {postings.data(), postings.size()});
  s.doc_count_.store(n);
  s.bm25_ = Bm25Parameters{h.k1, h.b, h.delta};

  if (without_text) read_original_rows(in, sections, s, n);
  if (s.quantized_ != nullptr && saved_codes) {
    read_int8_codes(in, sections, *s.quantized_, s.matrix_, n);
  } else if (s.quantized_ != nullptr) {
    if (!s.quantized_->build(s.matrix_, n, s.threads_)) throw std::bad_alloc();
  } else if (saved_codes) {
    // Not used by a float32 scan, but every byte of the file is checked.
    in.verify(sections[8]);
    in.verify(sections[9]);
  }
  s.finalized_.store(true);
  return store;
}

void save_snapshot(const VectorStore& store, const std::string& path, uint64_t journal_sequence) {
  SnapshotAccess::save(store, path, journal_sequence);
}

SnapshotView snapshot_view(const VectorStore& store) { return SnapshotAccess::view(store); }

void save_snapshot_view(const VectorStore& store, const SnapshotView& view, const std::string& path,
                        uint64_t journal_sequence) {
  SnapshotAccess::save(store, view, path, journal_sequence);
}

std::unique_ptr<VectorStore> open_snapshot(const std::string& path, size_t capacity, unsigned threads, VectorScan scan,
                                           uint64_t* journal_sequence, const SnapshotOpening& how) {
  return SnapshotAccess::open(path, capacity, threads, scan, journal_sequence, how);
}

}  // namespace hybridstore
