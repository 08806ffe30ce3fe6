#include "persist/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/error_lines.h"
#include "base/thread_pool.h"
#include "base/wait.h"
#include "persist/checksum.h"
#include "persist/snapshot.h"

namespace hybridstore {

namespace {

constexpr char MAGIC[8] = {'H', 'Y', 'B', 'J', 'R', 'N', 'L', '1'};
constexpr uint32_t FORMAT = 1;
constexpr size_t HEADER_BYTES = 32;
constexpr size_t FRAME_BYTES = 16;  // length, kind, sequence number
constexpr size_t CRC_BYTES = 4;
// A record's payload is at most what a batch of the largest documents holds;
// a length past this is damage, not a record.
constexpr uint32_t MAX_PAYLOAD = UINT32_MAX - FRAME_BYTES - CRC_BYTES;
constexpr uint64_t DEFAULT_CHECKPOINT_BYTES = uint64_t{64} << 20;

template <class T>
void put(std::vector<char>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}
void put_bytes(std::vector<char>& out, std::string_view s) {
  put<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
template <class T>
T take(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads a payload's fields in order; every read is checked against its end.
struct Cursor {
  const char* at;
  const char* end;
  template <class T>
  bool get(T& v) {
    if (static_cast<size_t>(end - at) < sizeof v) return false;
    std::memcpy(&v, at, sizeof v);
    at += sizeof v;
    return true;
  }
  bool view_bytes(std::string_view& s) {
    uint32_t n = 0;
    if (!get(n) || static_cast<size_t>(end - at) < n) return false;
    s = std::string_view(at, n);
    at += n;
    return true;
  }
  bool get_bytes(std::string& s) {
    uint32_t n = 0;
    if (!get(n) || static_cast<size_t>(end - at) < n) return false;
    s.assign(at, n);
    at += n;
    return true;
  }
};

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, const char* data, size_t length, uint64_t at) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, data, length, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

bool read_at(int fd, char* out, size_t length, uint64_t at) {
  while (length > 0) {
    const ssize_t n = pread(fd, out, length, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // shorter than it was: another process ignored the lock
      return false;
    }
    out += n;
    length -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

bool read_all(int fd, std::vector<char>& out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return true;
}

void encode_header(char* out) {
  std::memset(out, 0, HEADER_BYTES);
  std::memcpy(out, MAGIC, 8);
  uint32_t v = FORMAT;
  std::memcpy(out + 8, &v, 4);
  v = HEADER_BYTES;
  std::memcpy(out + 12, &v, 4);
  const uint64_t pid = static_cast<uint64_t>(getpid());
  std::memcpy(out + 16, &pid, 8);
  const uint32_t crc = crc32c(0, out, 16);
  std::memcpy(out + 28, &crc, 4);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_directory(const std::string& path) {
  const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  ::close(dir);
}

// Where a valid record starts at or after from, by its CRC and a sequence
// number past after; bytes.size() when none: how far a damaged journal goes on.
size_t next_valid_record(const std::vector<char>& bytes, size_t from, uint64_t after) {
  for (size_t at = from; at + FRAME_BYTES + CRC_BYTES <= bytes.size(); ++at) {
    const uint32_t length = take<uint32_t>(bytes.data() + at);
    if (length > bytes.size() - at - FRAME_BYTES - CRC_BYTES) continue;
    const uint64_t seq = take<uint64_t>(bytes.data() + at + 8);
    if (seq <= after) continue;
    const size_t body = FRAME_BYTES + length;
    if (take<uint32_t>(bytes.data() + at + body) == crc32c(0, bytes.data() + at, body)) return at;
  }
  return bytes.size();
}

}  // namespace

std::vector<char> encode_upsert(const std::vector<PreparedDocument>& documents) {
  std::vector<char> out;
  size_t bytes = 4;
  for (const PreparedDocument& d : documents)
    bytes += 24 + d.id.size() + d.text.size() + d.metadata_json.size() + d.embedding.size() * sizeof(float);
  out.reserve(bytes);
  put<uint32_t>(out, static_cast<uint32_t>(documents.size()));
  for (const PreparedDocument& d : documents) {
    put_bytes(out, d.id);
    put_bytes(out, d.text);
    put_bytes(out, d.metadata_json);
    put<uint32_t>(out, static_cast<uint32_t>(d.embedding_begin));
    put<uint32_t>(out, static_cast<uint32_t>(d.embedding_length));
    put<uint32_t>(out, static_cast<uint32_t>(d.embedding.size()));
    const char* row = reinterpret_cast<const char*>(d.embedding.data());
    out.insert(out.end(), row, row + d.embedding.size() * sizeof(float));
  }
  return out;
}

bool decode_upsert(const char* payload, size_t length, std::vector<DocumentView>& out) {
  Cursor in{payload, payload + length};
  uint32_t count = 0;
  if (!in.get(count) || count > length / 24) return false;
  out.resize(count);
  for (DocumentView& d : out) {
    uint32_t begin = 0, span = 0, values = 0;
    if (!in.view_bytes(d.id) || !in.view_bytes(d.text) || !in.view_bytes(d.metadata_json) || !in.get(begin) ||
        !in.get(span) || !in.get(values))
      return false;
    if (begin > d.metadata_json.size() || span > d.metadata_json.size() - begin) return false;
    if (static_cast<size_t>(in.end - in.at) / sizeof(float) < values) return false;
    d.embedding_begin = begin;
    d.embedding_length = span;
    d.embedding = in.at;
    d.values = values;
    in.at += values * sizeof(float);
  }
  return in.at == in.end;
}

DurableStore::DurableStore(std::string path, const DurableOptions& options)
    : path_(std::move(path)), journal_path_(path_ + ".journal"), options_(options) {}

struct DurableStore::Job {
  SnapshotView view;
  uint64_t sequence = 0;  // the last record the snapshot holds
  uint64_t from = 0;      // where the records after it start in the journal
  int journal = -1;       // the journal's descriptor, which stays open while the thread runs
  const std::atomic<uint64_t>* written = nullptr;
  std::string next;  // the new journal's path
  // The thread's, written before done: what failed, and the new journal it
  // began, holding the records [from, copied) (-1: none).
  std::atomic<bool> done{false};
  mutable std::mutex mutex;  // done's, for wait_written
  mutable std::condition_variable ended;
  bool requested = false;
  bool snapshot_failed = false;
  std::string error;
  int next_fd = -1;
  uint64_t copied = 0;
};

namespace {

// Copies journal bytes [from, to) to the new journal, after its header.
bool copy_records(int journal, int next, uint64_t from, uint64_t base, uint64_t to) {
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(to - from, uint64_t{1} << 20)));
  for (uint64_t at = from; at < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
    if (!read_at(journal, buffer.data(), n, at) || !write_all(next, buffer.data(), n, HEADER_BYTES + (at - base)))
      return false;
    at += n;
  }
  return true;
}

}  // namespace

void DurableStore::begin_next_journal(Job& job) {
  const int fd = ::open(job.next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char head[HEADER_BYTES];
  encode_header(head);
  bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0 && write_all(fd, head, HEADER_BYTES, 0);
  uint64_t copied = job.from;
  try {
    for (int pass = 0; ok && pass < 8; ++pass) {
      // Records wholly written; one that a failure cuts off later is copied again by the swap.
      const uint64_t upto = job.written->load();
      if (upto <= copied) break;
      ok = copy_records(job.journal, fd, copied, job.from, upto);
      copied = upto;
      if (job.written->load() - copied < (uint64_t{1} << 20)) break;
    }
  } catch (const std::bad_alloc&) {
    ok = false;  // the swap copies it all
  }
  if (ok && fdatasync(fd) == 0) {
    job.next_fd = fd;
    job.copied = copied;
    return;
  }
  ::close(fd);
}

DurableStore::~DurableStore() {
  if (checkpointer_.joinable()) checkpointer_.join();
  if (job_) {
    store_->thaw_slots();
    if (job_->next_fd >= 0) {
      ::close(job_->next_fd);
      ::unlink(job_->next.c_str());
    }
  }
  if (fd_ >= 0) ::close(fd_);
}

void DurableStore::lock_journal() {
  for (int attempt = 0;; ++attempt) {
    fd_ = ::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw JournalError(system_error("Cannot open journal '" + journal_path_ + "'"));
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) break;
    // A checkpoint of the holder may have renamed a new journal over the one
    // opened here and released it: the lock must be the file's at the path.
    struct stat held, now;
    if (fstat(fd_, &held) == 0 && stat(journal_path_.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev)
      return;
    ::close(fd_);
    fd_ = -1;
    if (attempt == 8) throw JournalError("Cannot lock journal '" + journal_path_ + "': it keeps being replaced");
  }
  {
    const int error = errno;
    char head[HEADER_BYTES] = {};
    const ssize_t n = pread(fd_, head, sizeof head, 0);
    ::close(fd_);
    fd_ = -1;
    if (error != EWOULDBLOCK) {
      errno = error;
      throw JournalError(system_error("Cannot lock journal '" + journal_path_ + "'"));
    }
    // The holder writes its process id into the header once it holds the lock.
    const uint64_t pid = n == static_cast<ssize_t>(sizeof head) ? take<uint64_t>(head + 16) : 0;
    std::string holder =
        pid == 0 ? std::string("another writer")
                 : "process " + std::to_string(pid) + (pid == static_cast<uint64_t>(getpid()) ? " (this process)" : "");
    throw JournalLocked("Cannot open '" + path_ + "' durable: its journal '" + journal_path_ + "' is held by " +
                        holder +
                        "; a store has one writer at a time (close() it there, or open the snapshot without "
                        "journal to read it)");
  }
}

std::unique_ptr<DurableStore>
DurableStore::open(const std::string& path, const DurableOptions& options,
                   const std::function<std::unique_ptr<VectorStore>(uint64_t& sequence)>& open_snapshot,
                   const std::function<std::unique_ptr<VectorStore>()>& make_new) {
  std::unique_ptr<DurableStore> d(new DurableStore(path, options));
  d->lock_journal();
  // A new journal that a checkpoint was writing when it stopped: the journal at the path holds its records.
  ::unlink((d->journal_path_ + ".next").c_str());
  // The header now; the records are read as the replay goes, a window at a time.
  struct stat journal_stat;
  if (fstat(d->fd_, &journal_stat) != 0)
    throw JournalError(system_error("Cannot read journal '" + d->journal_path_ + "'"));
  const uint64_t journal_size = static_cast<uint64_t>(journal_stat.st_size);
  char found[HEADER_BYTES] = {};
  if (journal_size >= HEADER_BYTES && !read_at(d->fd_, found, HEADER_BYTES, 0))
    throw JournalError(system_error("Cannot read journal '" + d->journal_path_ + "'"));
  uint64_t snapshot_sequence = 0;
  if (file_exists(path)) {
    d->store_ = std::shared_ptr<VectorStore>(open_snapshot(snapshot_sequence));
  } else {
    if (!make_new) {
      throw SnapshotError("Cannot open '" + path +
                          "' durable: there is no snapshot there; give options.dimension to create the store");
    }
    d->store_ = std::shared_ptr<VectorStore>(make_new());
    d->store_->finalize();
    save_snapshot(*d->store_, path, 0);
  }
  struct stat st;
  d->snapshot_bytes_ = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  d->sequence_ = snapshot_sequence;

  // A header cut short is a journal whose creation a crash interrupted: it holds no record.
  const bool fresh = journal_size < HEADER_BYTES;
  if (!fresh) {
    if (std::memcmp(found, MAGIC, 8) != 0 || take<uint32_t>(found + 28) != crc32c(0, found, 16)) {
      throw JournalError("Cannot open '" + path + "' durable: '" + d->journal_path_ +
                         "' is not a hybridstore journal (move it away to start an empty one)");
    }
    if (take<uint32_t>(found + 8) != FORMAT || take<uint32_t>(found + 12) != HEADER_BYTES) {
      throw JournalError("Cannot open '" + path + "' durable: journal '" + d->journal_path_ +
                         "' was written by another version of hybridstore (format " +
                         std::to_string(take<uint32_t>(found + 8)) + ")");
    }
  }
  char head[HEADER_BYTES];
  encode_header(head);
  if (fresh && ftruncate(d->fd_, 0) != 0)
    throw JournalError(system_error("Cannot write journal '" + d->journal_path_ + "'"));
  if (!write_all(d->fd_, head, fresh ? HEADER_BYTES : 24, 0) || fdatasync(d->fd_) != 0)
    throw JournalError(system_error("Cannot write journal '" + d->journal_path_ + "'"));
  if (fresh) {
    sync_directory(d->journal_path_);
    d->end_ = HEADER_BYTES;
  } else {
    d->replay(journal_size, found);
  }
  d->last_end_ = d->end_;
  d->written_.store(d->end_);
  return d;
}

namespace {

// The journal is read a window at a time (a record larger than one is read whole).
constexpr size_t WINDOW_BYTES = size_t{32} << 20;
// Consecutive upsert records are made as one batch of at most this many bytes of records.
constexpr size_t GROUP_BYTES = size_t{16} << 20;

// Upsert records read and checked but not made yet, made as one batch: a document that a later record
// repeats is stored once, as its last, which is what making them one by one leaves. A batch the store
// takes leaves no record refused one by one (a record's new ids are among the batch's); one it refuses is
// made record by record.
struct UpsertGroup {
  std::vector<DocumentView> documents;  // in the window the replay read
  std::vector<size_t> ends;             // where each record's documents end
  size_t bytes = 0;
};

// Makes one record's documents as they were made when journaled; false when the record cannot be, and
// JournalError when memory is short (the open fails, the journal kept whole for one with more).
bool upsert_record(VectorStore& store, const std::vector<DocumentView>& documents, const std::string& journal) {
  UpsertCounts counts;
  const ErrorCode code = store.upsert(documents, counts);
  if (code == MEMORY_ALLOCATION_FAILED)
    throw JournalError("Cannot replay journal '" + journal + "': out of memory for the documents it holds");
  // A batch the capacity refused when its turn came stayed in the journal (the change was refused, not
  // lost): refused again. Any other refusal took the record back.
  return code == SUCCESS || code == STORE_CAPACITY_EXCEEDED;
}

void make_group(VectorStore& store, UpsertGroup& group, const std::string& journal) {
  if (group.documents.empty()) return;
  UpsertCounts counts;
  if (store.upsert(group.documents, counts) != SUCCESS) {
    // The capacity or memory short for them all (refused before anything changed, or with replaced
    // documents removed, which their records replace again): one record at a time, as they were made.
    size_t begin = 0;
    for (size_t end : group.ends) {
      const std::vector<DocumentView> one(group.documents.begin() + begin, group.documents.begin() + end);
      begin = end;
      if (!upsert_record(store, one, journal))
        throw JournalError("Cannot replay journal '" + journal + "': a batch of its upserts was refused");
    }
  }
  group.documents.clear();
  group.ends.clear();
  group.bytes = 0;
}

// Adds an upsert record's documents, read from its payload of length bytes, to the group, or makes them;
// false when they cannot be made.
bool apply_upsert(VectorStore& store, const std::vector<DocumentView>& documents, size_t length, UpsertGroup& group,
                  const std::string& journal) {
  for (const DocumentView& d : documents)
    if (store.check_document(d) != SUCCESS) return false;
  // Grouped while the store has room for every document grouped, so that a batch is not refused and
  // made again record by record; a record that may be refused is made alone.
  const auto fits = [&] { return store.size() + group.documents.size() + documents.size() <= store.capacity(); };
  if (!group.documents.empty() && (!fits() || group.bytes + length > GROUP_BYTES)) make_group(store, group, journal);
  if (!fits()) return upsert_record(store, documents, journal);
  group.documents.insert(group.documents.end(), documents.begin(), documents.end());
  group.ends.push_back(group.documents.size());
  group.bytes += length;
  return true;
}

// Makes a remove or BM25 record's change, the group's upserts first; false when the record cannot be read.
bool apply_record(VectorStore& store, RecordKind kind, const char* payload, size_t length, UpsertGroup& group,
                  const std::string& journal) {
  switch (kind) {
  case RecordKind::UPSERT: return false;  // read by the replay
  case RecordKind::REMOVE: {
    Cursor in{payload, payload + length};
    uint32_t count = 0;
    if (!in.get(count)) return false;
    std::vector<std::string> ids(count > length / 4 ? 0 : count);
    if (ids.size() != count) return false;
    for (std::string& id : ids)
      if (!in.get_bytes(id)) return false;
    if (in.at != in.end) return false;
    make_group(store, group, journal);
    for (const std::string& id : ids) store.remove(id);
    return true;
  }
  case RecordKind::BM25: {
    if (length != 3 * sizeof(double)) return false;
    const Bm25Parameters p{take<double>(payload), take<double>(payload + 8), take<double>(payload + 16)};
    if (!p.valid()) return false;
    make_group(store, group, journal);
    store.set_bm25_parameters(p.k1, p.b, p.delta);
    return true;
  }
  }
  return false;
}

struct Frame {
  size_t offset;  // in the window
  uint32_t length;
};

// Reads [at, at + length) of the journal into out, in pieces on up to threads threads (a copy from the
// page cache runs at one thread's memory bandwidth); false with errno set when a read fails.
bool read_window(int fd, char* out, size_t length, uint64_t at, unsigned threads) {
  constexpr size_t PIECE = size_t{4} << 20;
  const size_t pieces = (length + PIECE - 1) / PIECE;
  std::atomic<int> error{0};
  parallel_for(pieces, threads, [&](size_t i, unsigned) {
    const size_t from = i * PIECE, n = std::min(PIECE, length - from);
    if (!read_at(fd, out + from, n, at + from)) error.store(errno);
  });
  errno = error.load();
  return errno == 0;
}

}  // namespace

void DurableStore::replay(uint64_t size, const char* header) {
  const uint64_t snapshot_sequence = sequence_;
  const auto read_failed = [&] { throw JournalError(system_error("Cannot read journal '" + journal_path_ + "'")); };
  std::vector<char> window;
  std::vector<Frame> frames;
  std::vector<char> valid, readable;
  std::vector<std::vector<DocumentView>> decoded;  // the window's upserts
  UpsertGroup group;
  uint64_t at = HEADER_BYTES;  // the next record's offset
  uint64_t damaged_at = size;
  std::string damage;
  bool stopped = false;
  while (!stopped && at < size) {
    const uint64_t left = size - at;
    if (left < FRAME_BYTES + CRC_BYTES) break;  // torn
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, WINDOW_BYTES));
    window.resize(std::max(window.size(), want));
    if (!read_window(fd_, window.data(), want, at, store_->threads())) read_failed();
    // The whole records in the window; a length past the journal's end is the torn last record.
    frames.clear();
    bool torn = false;
    for (size_t pos = 0; pos + FRAME_BYTES + CRC_BYTES <= want;) {
      const uint32_t length = take<uint32_t>(window.data() + pos);
      if (length > MAX_PAYLOAD || length > left - pos - FRAME_BYTES - CRC_BYTES) {
        torn = true;
        break;
      }
      const size_t bytes = FRAME_BYTES + length + CRC_BYTES;
      if (pos + bytes > want) {
        if (pos == 0) {  // larger than a window: read whole
          want = bytes;
          window.resize(std::max(window.size(), want));
          if (!read_window(fd_, window.data(), want, at, store_->threads())) read_failed();
          frames.push_back({0, length});
        }
        break;
      }
      frames.push_back({pos, length});
      pos += bytes;
    }
    // Their checksums, and the documents of upserts, on the store's threads; then the records in order.
    valid.assign(frames.size(), 0);
    readable.assign(frames.size(), 0);
    decoded.resize(std::max(decoded.size(), frames.size()));
    const unsigned workers = workers_for(want, store_->threads());
    const size_t chunks = std::min<size_t>(frames.size(), size_t{workers} * 4);
    parallel_for(chunks, workers, [&](size_t c, unsigned) {
      for (size_t i = c * frames.size() / chunks; i < (c + 1) * frames.size() / chunks; ++i) {
        const char* record = window.data() + frames[i].offset;
        const size_t body = FRAME_BYTES + frames[i].length;
        valid[i] = take<uint32_t>(record + body) == crc32c(0, record, body);
        if (valid[i] && take<uint32_t>(record + 4) == static_cast<uint32_t>(RecordKind::UPSERT) &&
            take<uint64_t>(record + 8) > snapshot_sequence)
          readable[i] = decode_upsert(record + FRAME_BYTES, frames[i].length, decoded[i]);
      }
    });
    for (size_t i = 0; i < frames.size() && !stopped; ++i) {
      const char* record = window.data() + frames[i].offset;
      const uint32_t length = frames[i].length;
      const uint64_t next = at + FRAME_BYTES + length + CRC_BYTES;
      if (!valid[i]) {
        // The last record's bytes may be there but not all written when the machine stopped.
        if (next != size) {
          damaged_at = at;
          damage = "its checksum does not match";
        }
        stopped = true;
        break;
      }
      const uint32_t kind = take<uint32_t>(record + 4);
      const uint64_t seq = take<uint64_t>(record + 8);
      if (seq > snapshot_sequence) {  // else a checkpoint's snapshot holds it already
        if (seq != sequence_ + 1) {
          damaged_at = at;
          damage =
              "sequence number " + std::to_string(seq) + " where " + std::to_string(sequence_ + 1) + " was expected";
          stopped = true;
          break;
        }
        const bool applied = kind == static_cast<uint32_t>(RecordKind::UPSERT)
                                 ? readable[i] && apply_upsert(*store_, decoded[i], length, group, journal_path_)
                                 : apply_record(*store_, static_cast<RecordKind>(kind), record + FRAME_BYTES, length,
                                                group, journal_path_);
        if (!applied) {
          damaged_at = at;
          damage = "its change cannot be read";
          stopped = true;
          break;
        }
        sequence_ = seq;
      }
      at = next;
    }
    // Before the window is read again.
    make_group(*store_, group, journal_path_);
    if (torn) break;
  }
  end_ = at;
  if (damaged_at < size) {
    // Point-in-time recovery: the store as of the record before the damage.
    // The journal as it was is kept; the one written on starts after a checkpoint.
    std::vector<char> bytes;
    if (!read_all(fd_, bytes) || bytes.size() < HEADER_BYTES) read_failed();
    std::memcpy(bytes.data(), header, HEADER_BYTES);  // as found, before this open wrote its process id
    size_t lost = 1;
    for (size_t next = next_valid_record(bytes, damaged_at + 1, sequence_); next < bytes.size();
         next =
             next_valid_record(bytes, next + FRAME_BYTES + take<uint32_t>(bytes.data() + next) + CRC_BYTES, sequence_))
      ++lost;
    const std::string kept = journal_path_ + ".damaged";
    const int out = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool copied = out >= 0 && write_all(out, bytes.data(), bytes.size(), 0) && fsync(out) == 0;
    if (out >= 0) ::close(out);
    if (!copied) throw JournalError(system_error("Cannot keep the damaged journal as '" + kept + "'"));
    error_linef_for(journal_path_,
                    "Journal '%s' is damaged at offset %zu (%s): replay stopped there, %zu %s not "
                    "applied; the journal as it was is kept as '%s'",
                    journal_path_.c_str(), damaged_at, damage.c_str(), lost, lost == 1 ? "record" : "records",
                    kept.c_str());
    checkpoint();
    return;
  }
  if (at < size) {
    error_linef_for(journal_path_,
                    "Journal '%s' ends with a record cut short at offset %zu (%zu bytes, a write that a crash "
                    "interrupted): dropped",
                    journal_path_.c_str(), at, static_cast<size_t>(size - at));
    if (ftruncate(fd_, static_cast<off_t>(at)) != 0 || fdatasync(fd_) != 0)
      throw JournalError(system_error("Cannot write journal '" + journal_path_ + "'"));
  }
}

void DurableStore::check_open() const {
  if (fd_ < 0) throw JournalError("The durable store '" + path_ + "' is closed: it takes no more changes");
  if (broken_) {
    throw JournalError("The journal '" + journal_path_ +
                       "' no longer matches the store in memory (a change could not be taken back or made): open "
                       "the store again to go on");
  }
}

void DurableStore::append(RecordKind kind, const std::vector<char>& payload, bool flush) {
  check_open();
  if (payload.size() > MAX_PAYLOAD)
    throw JournalError("Cannot journal a change of " + std::to_string(payload.size()) + " bytes: at most " +
                       std::to_string(MAX_PAYLOAD) + " bytes a record");
  std::vector<char> record;
  record.reserve(FRAME_BYTES + payload.size() + CRC_BYTES);
  put<uint32_t>(record, static_cast<uint32_t>(payload.size()));
  put<uint32_t>(record, static_cast<uint32_t>(kind));
  put<uint64_t>(record, sequence_ + 1);
  record.insert(record.end(), payload.begin(), payload.end());
  put<uint32_t>(record, crc32c(0, record.data(), record.size()));
  const bool ok = write_all(fd_, record.data(), record.size(), end_) &&
                  (!flush || options_.sync != JournalSync::ALWAYS || fdatasync(fd_) == 0);
  if (!ok) {
    const std::string message =
        system_error("Cannot write to journal '" + journal_path_ + "' (the change was not made)");
    // What was written of the record goes, so that the next one follows the last whole one.
    if (ftruncate(fd_, static_cast<off_t>(end_)) != 0) broken_ = true;
    throw JournalError(message);
  }
  last_end_ = end_;
  end_ += record.size();
  written_.store(end_);
  ++sequence_;
}

void DurableStore::append_later(RecordKind kind, const std::vector<char>& payload, Apply apply, Settle settle) {
  queue_later(kind, payload, std::move(apply), std::move(settle), 0);
}

void DurableStore::queue_later(RecordKind kind, const std::vector<char>& payload, Apply apply, Settle settle,
                               size_t documents) {
  if (job_) finish_checkpoint();
  if (options_.sync != JournalSync::ALWAYS) {
    settle_pending();
    append(kind, payload);
    apply();
    settle(nullptr, false);
    maybe_checkpoint();
    return;
  }
  check_open();
  const uint64_t start = end_;
  // Written now, flushed with the others.
  append(kind, payload, false);
  pending_.push_back(Pending{start, end_, sequence_, std::move(apply), std::move(settle), documents});
}

int DurableStore::begin_flush() {
  flushing_ = true;
  flush_generation_ = generation_;
  const int fd = dup(fd_);
  if (fd < 0) flushing_ = false;
  return fd < 0 ? -errno : fd;
}

int DurableStore::flush(int fd, uint64_t& covered, const std::atomic<uint64_t>& end) {
  // Every record whose write finished before this read is covered.
  covered = end.load();
  const int error = fdatasync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

void DurableStore::end_flush(uint64_t covered, int error) {
  flushing_ = false;
  if (flush_generation_ != generation_) {
    // It flushed the journal a checkpoint replaced: the next flush covers the new one.
    covered = 0;
    error = 0;
  }
  if (error != 0) {
    fail_pending(error);
    return;
  }
  bool made = false;
  while (!pending_.empty() && pending_.front().end <= covered) {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    make(p);
    made = true;
  }
  if (job_) finish_checkpoint();
  if (made && pending_.empty()) maybe_checkpoint();
}

void DurableStore::fail_pending(int error) {
  if (pending_.empty()) return;
  errno = error;
  const std::string message = system_error("Cannot flush journal '" + journal_path_ + "' (the change was not made)");
  const uint64_t start = pending_.front().start;
  const uint64_t sequence = pending_.front().sequence - 1;
  if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(start)) != 0) broken_ = true;
  end_ = last_end_ = start;
  low_water_ = std::min(low_water_, end_);
  written_.store(end_);
  sequence_ = sequence;
  std::deque<Pending> failed;
  failed.swap(pending_);
  for (Pending& p : failed) p.settle(&message, true);
}

void DurableStore::make(Pending& p) {
  try {
    p.apply();
  } catch (const std::exception& e) {
    // Journaled and flushed but not made: memory no longer follows the
    // journal, which a reopen replays whole.
    broken_ = true;
    const std::string message =
        std::string("The change was journaled but could not be made (") + e.what() + "); open the store again to go on";
    p.settle(&message, true);
    return;
  }
  p.settle(nullptr, false);
}

void DurableStore::settle_pending() {
  if (pending_.empty()) return;
  if (fdatasync(fd_) != 0) {
    fail_pending(errno);
    return;
  }
  std::deque<Pending> ready;
  ready.swap(pending_);
  for (Pending& p : ready) make(p);
}

std::vector<std::string> DurableStore::ids_matching(const Filter& filter) const {
  const SlotSet hit = store_->matching(filter);
  std::vector<std::string> ids;
  for (size_t s = store_->next_stored(0, &hit); s < store_->slot_count(); s = store_->next_stored(s + 1, &hit))
    ids.emplace_back(store_->get_entry(s).id);
  return ids;
}

void DurableStore::remove_later(const Filter& filter, std::function<void(size_t)> done, Settle settle) {
  check_open();
  settle_pending();
  std::vector<std::string> ids = ids_matching(filter);
  remove_later(std::move(ids), std::move(done), std::move(settle));
}

void DurableStore::upsert_later(std::vector<PreparedDocument> documents,
                                std::function<void(ErrorCode, const UpsertCounts&)> done, Settle settle) {
  check_open();
  if (job_) finish_checkpoint();
  // What the store refuses must not be journaled: a reopen with a larger
  // capacity would take it. When the batch fits whatever the changes ahead of
  // it do, it is journaled at once; else they are made first, and the store
  // decides now, as it will when its turn comes.
  size_t ahead = 0;
  for (const Pending& p : pending_) ahead += p.documents;
  if (store_->size() + ahead + documents.size() > store_->capacity()) {
    settle_pending();
    const ErrorCode refused = store_->check_upsert(documents);
    if (refused != SUCCESS) {
      done(refused, UpsertCounts{});
      settle(nullptr, false);
      return;
    }
  }
  // A checkpoint's thread reads the store: a compaction must wait for it.
  if (job_ && store_->slot_count() + ahead + documents.size() > store_->capacity()) wait_checkpoint();
  const size_t count = documents.size();
  std::vector<char> payload = encode_upsert(documents);
  auto batch = std::make_shared<std::vector<PreparedDocument>>(std::move(documents));
  auto code = std::make_shared<ErrorCode>(SUCCESS);
  auto counts = std::make_shared<UpsertCounts>();
  queue_later(
      RecordKind::UPSERT, payload,
      [this, batch, code, counts] {
        *code = store_->upsert(*batch, *counts);
        // Journaled and flushed, so not refused for want of memory: the
        // store takes no more changes until opened again from the journal.
        if (*code == MEMORY_ALLOCATION_FAILED) throw std::bad_alloc();
      },
      [done = std::move(done), settle = std::move(settle), code, counts](const std::string* error, bool failed) {
        if (error == nullptr) done(*code, *counts);
        settle(error, failed);
      },
      count);
}

void DurableStore::remove_later(std::vector<std::string> ids, std::function<void(size_t)> done, Settle settle) {
  check_open();
  if (job_) finish_checkpoint();
  if (ids.empty()) {
    done(0);
    settle(nullptr, false);
    return;
  }
  // Every id given: the documents a change still waiting adds count too.
  std::vector<char> payload;
  put<uint32_t>(payload, static_cast<uint32_t>(ids.size()));
  for (const std::string& id : ids) put_bytes(payload, id);
  auto list = std::make_shared<std::vector<std::string>>(std::move(ids));
  auto removed = std::make_shared<size_t>(0);
  append_later(
      RecordKind::REMOVE, payload,
      [this, list, removed] {
        for (const std::string& id : *list) *removed += store_->remove(id);
      },
      [done = std::move(done), settle = std::move(settle), removed](const std::string* error, bool failed) {
        if (error == nullptr) done(*removed);
        settle(error, failed);
      });
}

void DurableStore::take_back() {
  if (ftruncate(fd_, static_cast<off_t>(last_end_)) != 0 ||
      (options_.sync == JournalSync::ALWAYS && fdatasync(fd_) != 0)) {
    broken_ = true;
    return;
  }
  end_ = last_end_;
  low_water_ = std::min(low_water_, end_);
  written_.store(end_);
  --sequence_;
}

uint64_t DurableStore::checkpoint_limit() const {
  return options_.checkpoint_bytes != 0 ? options_.checkpoint_bytes
                                        : std::max(DEFAULT_CHECKPOINT_BYTES, snapshot_bytes_ / 2);
}

void DurableStore::maybe_checkpoint() {
  // A checkpoint starts where the store holds every record written: none waits for its flush.
  if (job_ || !pending_.empty() || fd_ < 0 || broken_) return;
  if (end_ <= checkpoint_limit() || end_ < retry_at_) return;
  start_checkpoint();
}

namespace {

void mark_done(DurableStore::Job& job);

}  // namespace

std::shared_ptr<DurableStore::Job> DurableStore::start_checkpoint(bool requested) {
  // The change is made and journaled whatever happens here: a checkpoint that
  // fails leaves the journal to grow, and a later change tries again.
  auto job = std::make_shared<Job>();
  job->sequence = sequence_;
  job->from = end_;
  job->journal = fd_;
  job->written = &written_;
  job->next = journal_path_ + ".next";
  job->requested = requested;
  low_water_ = UINT64_MAX;
  try {
    job->view = snapshot_view(*store_);
    store_->freeze_slots();
    checkpointer_ = std::thread([job, store = store_, path = path_, before = before_background_write] {
      try {
        if (before) before();
        save_snapshot_view(*store, job->view, path, job->sequence);
        begin_next_journal(*job);
      } catch (const SnapshotError& e) {
        job->error = e.what();
        job->snapshot_failed = true;
      } catch (const std::exception& e) {
        job->error = e.what();
        if (job->error.empty()) job->error = "failed";
      } catch (...) {
        job->error = "failed";
      }
      mark_done(*job);
    });
  } catch (const std::exception& e) {
    store_->thaw_slots();
    job->error = std::string("cannot start its thread: ") + e.what();
    mark_done(*job);
    job_ = job;
    finish_checkpoint();
    return job;
  }
  job_ = job;
  return job;
}

bool DurableStore::finish_checkpoint() {
  if (!job_) return true;
  if (!job_->done.load(std::memory_order_acquire)) return false;
  if (checkpointer_.joinable()) checkpointer_.join();
  const std::shared_ptr<Job> job = std::move(job_);
  job_.reset();
  try {
    store_->thaw_slots();
  } catch (const std::bad_alloc&) {
    // The compaction it let run found no memory: the next removal tries again.
  }
  if (!job->error.empty()) {
    if (job->next_fd >= 0) {
      ::close(job->next_fd);
      ::unlink(job->next.c_str());
    }
    if (job->requested) return true;
    checkpoint_error_ = job->error;
    retry_at_ = end_ + checkpoint_limit() / 4;
    WriteLines write(options_.log);
    error_linef_for(journal_path_,
                    "Automatic checkpoint of '%s' failed: %s; the journal goes on growing, and the checkpoint is "
                    "tried again once it has grown by a quarter of its size",
                    path_.c_str(), job->error.c_str());
    return true;
  }
  checkpoint_error_.clear();
  retry_at_ = 0;
  struct stat st;
  if (stat(path_.c_str(), &st) == 0) snapshot_bytes_ = static_cast<uint64_t>(st.st_size);
  restart_journal(*job);
  return true;
}

namespace {

void mark_done(DurableStore::Job& job) {
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.done.store(true, std::memory_order_release);
  }
  job.ended.notify_all();
}

}  // namespace

std::shared_ptr<const DurableStore::Job> DurableStore::start_requested_checkpoint() {
  check_open();
  if (job_ || !pending_.empty()) throw std::logic_error("start_requested_checkpoint: a checkpoint or a flush is due");
  // One whose thread could not start is finished already, its error kept.
  return start_checkpoint(true);
}

std::string DurableStore::wait_written(const Job& job, bool& snapshot_failed) {
  std::unique_lock<std::mutex> lock(job.mutex);
  wait_until_ready(job.ended, lock, [&] { return job.done.load(std::memory_order_acquire); });
  snapshot_failed = job.snapshot_failed;
  return job.error;
}

void DurableStore::wait_checkpoint() {
  if (!job_) return;
  if (checkpointer_.joinable()) checkpointer_.join();
  finish_checkpoint();
}

void DurableStore::restart_journal(Job& job) {
  const uint64_t from = job.from;
  int fd = job.next_fd;
  job.next_fd = -1;
  if (fd_ < 0 || end_ < from) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // The records after the snapshot's are in a new journal, flushed, and
  // renamed over this one: until the rename this journal stands whole (the
  // replay skips what the snapshot holds), after it the new one. The thread
  // copied most of them; what was written since, or cut off and written
  // again, is copied here.
  uint64_t start = std::max(from, std::min(job.copied, low_water_));
  bool ok = true;
  if (fd < 0) {
    start = from;
    fd = ::open(job.next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char head[HEADER_BYTES];
    encode_header(head);
    ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && write_all(fd, head, HEADER_BYTES, 0);
  }
  ok = ok && copy_records(fd_, fd, start, from, end_) &&
       ftruncate(fd, static_cast<off_t>(HEADER_BYTES + (end_ - from))) == 0 && fdatasync(fd) == 0 &&
       ::rename(job.next.c_str(), journal_path_.c_str()) == 0;
  const std::string next = job.next;
  if (!ok) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(next.c_str());
    retry_at_ = end_ + checkpoint_limit() / 4;
    WriteLines write(options_.log);
    error_linef_for(journal_path_,
                    "Checkpoint of '%s': cannot start a new journal '%s' (%s); the journal goes on as it is, the "
                    "records the snapshot holds skipped at replay",
                    path_.c_str(), next.c_str(), why.c_str());
    return;
  }
  sync_directory(journal_path_);
  ::close(fd_);
  fd_ = fd;
  // Every record written so far is in the new journal, flushed; those still
  // waiting are made by the next flush, of this journal.
  const uint64_t shift = from - HEADER_BYTES;
  for (Pending& p : pending_) {
    p.start -= shift;
    p.end -= shift;
  }
  end_ -= shift;
  last_end_ = last_end_ >= from ? last_end_ - shift : HEADER_BYTES;
  written_.store(end_);
  ++generation_;
}

ErrorCode DurableStore::upsert(std::vector<PreparedDocument>& documents, UpsertCounts& counts) {
  check_open();
  if (job_) finish_checkpoint();
  settle_pending();
  // A checkpoint's thread reads the store: a compaction must wait for it.
  if (job_ && store_->upsert_may_compact(documents.size())) wait_checkpoint();
  if (documents.empty()) {
    counts = UpsertCounts{};
    return SUCCESS;
  }
  append(RecordKind::UPSERT, encode_upsert(documents));
  ErrorCode code = SUCCESS;
  try {
    code = store_->upsert(documents, counts);
  } catch (...) {
    // Out of memory part way: the record goes, and the store takes no more
    // changes until it is opened again from what the journal holds.
    take_back();
    broken_ = true;
    throw;
  }
  if (code != SUCCESS) {
    take_back();
    return code;
  }
  maybe_checkpoint();
  return SUCCESS;
}

size_t DurableStore::remove(const std::vector<std::string>& ids) {
  check_open();
  if (job_) finish_checkpoint();
  settle_pending();
  std::vector<std::string> present;
  for (const std::string& id : ids)
    if (store_->contains(id)) present.push_back(id);
  if (present.empty()) return 0;
  std::vector<char> payload;
  put<uint32_t>(payload, static_cast<uint32_t>(present.size()));
  for (const std::string& id : present) put_bytes(payload, id);
  append(RecordKind::REMOVE, payload);
  size_t removed = 0;
  for (const std::string& id : present) removed += store_->remove(id);
  maybe_checkpoint();
  return removed;
}

size_t DurableStore::remove(const Filter& filter) {
  check_open();
  settle_pending();
  std::vector<std::string> ids = ids_matching(filter);
  return remove(ids);
}

void DurableStore::set_bm25_parameters(double k1, double b, double delta) {
  check_open();
  if (job_) finish_checkpoint();
  settle_pending();
  std::vector<char> payload;
  put<double>(payload, k1);
  put<double>(payload, b);
  put<double>(payload, delta);
  append(RecordKind::BM25, payload);
  store_->set_bm25_parameters(k1, b, delta);
}

void DurableStore::checkpoint() {
  check_open();
  wait_checkpoint();
  settle_pending();
  store_->compact();
  // The snapshot first: until its rename the old one and the whole journal
  // stand; after it, the replay skips every record the new one holds.
  save_snapshot(*store_, path_, sequence_);
  struct stat st;
  if (stat(path_.c_str(), &st) == 0) snapshot_bytes_ = static_cast<uint64_t>(st.st_size);
  // The records it holds go; left in place (a failed truncation), they would be skipped.
  if (ftruncate(fd_, static_cast<off_t>(HEADER_BYTES)) == 0 && fdatasync(fd_) == 0) {
    end_ = HEADER_BYTES;
    last_end_ = end_;
    written_.store(end_);
  }
}

void DurableStore::close() {
  if (fd_ < 0) return;
  wait_checkpoint();
  settle_pending();
  const int fd = fd_;
  fd_ = -1;
  const bool synced = fdatasync(fd) == 0;
  ::close(fd);
  if (!synced) throw JournalError(system_error("Cannot flush journal '" + journal_path_ + "'"));
}

bool DurableStore::is_snapshot(const std::string& path) const {
  struct stat a, b;
  if (stat(path.c_str(), &a) != 0 || stat(path_.c_str(), &b) != 0) return path == path_;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace hybridstore
