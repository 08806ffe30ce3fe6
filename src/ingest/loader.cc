#include "ingest/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/error_lines.h"
#include "base/futex.h"
#include "base/thread_pool.h"
#include "ingest/file_documents.h"

namespace hybridstore {

namespace fs = std::filesystem;

namespace {

// Pauses a waiting side spins through before it sleeps: a few microseconds,
// enough to catch an item that is on its way.
constexpr int SPINS_BEFORE_SLEEP = 256;

// A sleeper also wakes after this long, so that a flag set without wake_all
// delays a thread instead of stranding it.
constexpr long SLEEP_LIMIT_NS = 100'000'000;

int32_t unclaimed(int32_t write, int32_t read) {
  return static_cast<int32_t>(static_cast<uint32_t>(write) - static_cast<uint32_t>(read));
}

}  // namespace

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free,
              "futex words must be plain 32-bit integers");

bool WorkQueue::push(void* item, const std::atomic<bool>& stop) {
  const int32_t p = write_pos.fetch_add(1);
  std::atomic<void*>& slot = slots[slot_of(p)];
  int spins = 0;
  for (;;) {
    void* expected = nullptr;
    if (slot.compare_exchange_strong(expected, item)) break;
    if (stop.load()) return false;
    if (++spins < SPINS_BEFORE_SLEEP) {
      cpu_pause();
      continue;
    }
    // Full: sleep until the takers have drained half the queue, so that one
    // wake-up buys many pushes. The flag is raised before read_pos is read,
    // and takers advance read_pos before they look at the flag, so one of the
    // two sees the other.
    const int32_t seq = space_seq.load();
    reader_sleeping.store(1);
    if (slot.load() != nullptr && unclaimed(p, read_pos.load()) > QUEUE_SLOTS / 2 && !stop.load())
      futex_wait(space_seq, seq, SLEEP_LIMIT_NS);
    reader_sleeping.store(0);
    spins = 0;
  }
  if (takers_sleeping.load() > 0) {
    items_seq.fetch_add(1);
    futex_wake(items_seq, 1);
  }
  return true;
}

void* WorkQueue::take(const std::atomic<bool>& reading_done, const std::atomic<bool>& stop) {
  int spins = 0;
  int32_t r = read_pos.load();
  for (;;) {
    if (stop.load()) return nullptr;
    if (unclaimed(write_pos.load(), r) <= 0) {
      // reading_done is read before the last look at the positions, so an
      // item pushed before it was set is never left behind.
      if (reading_done.load()) {
        r = read_pos.load();
        if (unclaimed(write_pos.load(), r) <= 0) return nullptr;
        continue;
      }
      if (++spins < SPINS_BEFORE_SLEEP) {
        cpu_pause();
      } else {
        const int32_t seq = items_seq.load();
        takers_sleeping.fetch_add(1);
        if (unclaimed(write_pos.load(), read_pos.load()) <= 0 && !reading_done.load() && !stop.load())
          futex_wait(items_seq, seq, SLEEP_LIMIT_NS);
        takers_sleeping.fetch_sub(1);
        spins = 0;
      }
      r = read_pos.load();
      continue;
    }
    if (read_pos.compare_exchange_strong(r, r + 1)) break;
  }
  // Claimed: the reader may not have stored the item yet.
  std::atomic<void*>& slot = slots[slot_of(r)];
  void* item = slot.exchange(nullptr);
  for (int waits = 0; item == nullptr; ++waits) {
    if (stop.load()) return nullptr;
    if (waits < SPINS_BEFORE_SLEEP)
      cpu_pause();
    else
      sched_yield();
    if (slot.load() != nullptr) item = slot.exchange(nullptr);
  }
  if (reader_sleeping.load() != 0 && unclaimed(write_pos.load(), read_pos.load()) <= QUEUE_SLOTS / 2) {
    space_seq.fetch_add(1);
    futex_wake(space_seq, 1);
  }
  return item;
}

void WorkQueue::wake_all() {
  items_seq.fetch_add(1);
  futex_wake(items_seq, INT_MAX);
  space_seq.fetch_add(1);
  futex_wake(space_seq, INT_MAX);
}

unsigned VectorStoreLoader::parser_thread_count(const VectorStore& store) {
  return std::max(1u, std::min(hardware_threads(), store.threads()));
}

namespace {

// How often, at most, a load reports its progress.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(20);

struct FileInfo {
  fs::path path;
  uintmax_t size_bytes = 0;
  bool use_mmap = false;
};

// Buffers from this size on are mappings of their own: freeing one gives its
// pages straight back rather than leave them in a malloc arena.
constexpr size_t MAPPED_BUFFER_BYTES = 1u << 20;
constexpr size_t PAGE_BYTES = 4096;

// Memory for a file's bytes: from new[] when small, else a private mapping.
class FileBuffer {
public:
  FileBuffer() = default;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() { reset(); }

  char* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  friend void swap(FileBuffer& a, FileBuffer& b) noexcept {
    std::swap(a.data_, b.data_);
    std::swap(a.mapped_, b.mapped_);
  }

  // False on failure. The pages of the first `touch` bytes are faulted in
  // here, by writes from this thread: the kernel takes a fault met inside the
  // read's copy under the process's memory-map lock, where every parser
  // thread's first read then queued behind the others' mapping calls, while
  // a fault taken here goes by the mapping's own lock.
  bool allocate(size_t bytes, size_t touch) {
    reset();
    if (bytes < MAPPED_BUFFER_BYTES) {
      data_ = new (std::nothrow) char[bytes];
    } else {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      data_ = static_cast<char*>(p);
      mapped_ = bytes;
    }
    if (data_ == nullptr) return false;
    volatile char* page = data_;
    for (size_t i = 0; i < std::min(touch, bytes); i += PAGE_BYTES) page[i] = 0;
    return true;
  }

  void reset() {
    if (mapped_ != 0)
      munmap(data_, mapped_);
    else
      delete[] data_;
    data_ = nullptr;
    mapped_ = 0;
  }

private:
  char* data_ = nullptr;
  size_t mapped_ = 0;  // the mapping's length, 0 for memory from new[]
};

// A file's bytes followed by the zeroed padding that the parser may read.
// Reused from file to file, so that the pages of a buffer are faulted in once
// rather than for every file.
struct PaddedBytes {
  FileBuffer data;
  size_t length = 0;
  size_t capacity = 0;

  bool allocate(size_t n) {
    if (n > capacity || !data) {
      data.reset();
      capacity = 0;
      // Some room beyond the file, so that files of about one size share a buffer.
      const size_t want = n + n / 16;
      if (!data.allocate(want + simdjson::SIMDJSON_PADDING, n + simdjson::SIMDJSON_PADDING)) return false;
      capacity = want;
    }
    length = n;
    std::memset(data.get() + n, 0, simdjson::SIMDJSON_PADDING);
    return true;
  }
  // Room for n bytes, keeping the first `length`; the padding is not set.
  bool grow_keeping(size_t n) {
    if (n <= capacity && data) return true;
    FileBuffer bigger;
    const size_t want = n + n / 2;
    if (!bigger.allocate(want + simdjson::SIMDJSON_PADDING, 0)) return false;
    if (length != 0) std::memcpy(bigger.get(), data.get(), length);
    swap(data, bigger);
    capacity = want;
    return true;
  }
  // Gives back a buffer far larger than files usually are.
  void release_if_above(size_t bytes) {
    if (capacity > bytes) {
      data.reset();
      capacity = length = 0;
    }
  }
};

// A parser thread keeps its read buffer up to this size between files.
constexpr size_t KEPT_BUFFER_BYTES = 64u << 20;

// JSON Lines files larger than this are read and parsed a piece of about this
// size at a time, so that neither the parser nor the buffer bounds them.
constexpr size_t LINES_PIECE_BYTES = 32u << 20;

// A parser thread reads on while the files it read out of turn hold up to
// this much beside the store, waiting for their slots; beyond it, it waits.
constexpr size_t WAITING_BYTES = 64u << 20;

// One listed file on its way from the reader to a parser thread: its bytes,
// read by the reader, or only its path, for the parser thread to read.
struct WorkItem {
  size_t index = 0;  // in the load's list of files
  std::string path;
  bool has_content = false;
  PaddedBytes content;
  bool large = false;  // listed at MMAP_SIZE_LIMIT or more, read to its listed size
  uintmax_t listed_size = 0;
};

class ReportLines : public LineCollector {
public:
  explicit ReportLines(std::vector<LoadError>& out) : out_(out) {}
  void collect(std::string_view path, std::string_view line) override {
    out_.push_back(LoadError{std::string(path), std::string(line)});
  }

private:
  std::vector<LoadError>& out_;
};

std::string errno_text(int e) { return std::system_category().message(e); }

// The size of the regular file path names, links followed; false, with the
// reason, for anything else or when it cannot be looked up.
bool size_of(const fs::path& path, uintmax_t& size, std::string& reason) {
  std::error_code ec;
  size = fs::file_size(path, ec);
  if (!ec) return true;
  reason = ec == std::errc::not_supported ? "Not a regular file" : ec.message();
  return false;
}

// Opens a regular file for reading; -1, with the reason, when it cannot.
// O_NONBLOCK because open itself would block on a FIFO until a writer came;
// fstat then refuses anything not regular.
int open_regular(const std::string& path, uintmax_t* size, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = errno_text(errno);
    return -1;
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    reason = known ? "Not a regular file" : errno_text(errno);
    ::close(fd);
    return -1;
  }
  *size = static_cast<uintmax_t>(st.st_size);
  return fd;
}

// Reads the first size bytes of fd into content. Reading, unlike copying from
// a mapping, cannot fault when another process shortens the file meanwhile.
// Prints the file's line and returns false when it cannot.
bool read_file(const std::string& path, int fd, uintmax_t size, PaddedBytes& content) {
  if (size > VectorStoreLoader::PARSER_MAX_CAPACITY) {
    error_linef_for(path,
                    "Error parsing %s: the file is %ju bytes, and a .json file may hold at most %zu bytes (1 GiB); "
                    "split it, or write it as JSON Lines (.jsonl), which has no such limit",
                    path.c_str(), size, VectorStoreLoader::PARSER_MAX_CAPACITY);
    return false;
  }
  const size_t n = static_cast<size_t>(size);
  if (!content.allocate(n)) {
    error_linef_for(path, "Error reading %s: cannot allocate %zu bytes to hold it", path.c_str(),
                    n + simdjson::SIMDJSON_PADDING);
    return false;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, content.data.get() + done, n - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_linef_for(path, "Error reading %s: %s", path.c_str(), errno_text(errno).c_str());
      return false;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  if (done < n) {
    // The file became shorter than its size said.
    error_linef_for(path, "Error reading %s", path.c_str());
    return false;
  }
  return true;
}

// Parses one file's padded bytes and stages every document it holds.
void process_padded(VectorStore* store, simdjson::ondemand::parser& parser, IndexBatch& batch, const std::string& path,
                    const char* data, size_t length, FileStage& stage) {
  // The parser grows to each file's size as it comes, never beyond it; for
  // JSON Lines, to each line's, as the lines come.
  if (!is_lines_file(path) && parser.capacity() < length && length <= VectorStoreLoader::PARSER_MAX_CAPACITY &&
      parser.allocate(length, VectorStoreLoader::PARSER_MAX_DEPTH) != simdjson::SUCCESS) {
    error_linef_for(path, "Error parsing %s: cannot allocate the parser's buffers for %zu bytes", path.c_str(), length);
    return;
  }
  read_file_documents(store, parser, batch, path, data, length, stage);
}

// Reads and stages a JSON Lines file a piece at a time: each piece ends at the
// end of a line, and a line longer than a piece is read on until it ends.
// False, its line written, when the file cannot be read.
bool stream_lines(VectorStore* store, simdjson::ondemand::parser& parser, IndexBatch& batch, const std::string& path,
                  int fd, uintmax_t size, PaddedBytes& buffer, FileStage& stage) {
  buffer.length = 0;
  uintmax_t offset = 0;
  size_t line = 1;
  while (offset < size || buffer.length != 0) {
    const size_t want = static_cast<size_t>(std::min<uintmax_t>(LINES_PIECE_BYTES, size - offset));
    if (!buffer.grow_keeping(buffer.length + want)) {
      error_linef_for(path, "Error reading %s: cannot allocate %zu bytes to hold line %zu and what follows it",
                      path.c_str(), buffer.length + want + simdjson::SIMDJSON_PADDING, line);
      return false;
    }
    size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(fd, buffer.data.get() + buffer.length + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_linef_for(path, "Error reading %s: %s", path.c_str(), errno_text(errno).c_str());
        return false;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < want) {
      error_linef_for(path, "Error reading %s", path.c_str());
      return false;
    }
    const size_t read_before = buffer.length;
    buffer.length += got;
    offset += got;
    char* data = buffer.data.get();
    size_t complete = buffer.length;  // the lines to parse now: all of them at the end
    if (offset < size) {
      const void* feed = memrchr(data + read_before, '\n', got);
      if (feed == nullptr) continue;  // a line longer than the piece so far
      complete = static_cast<size_t>(static_cast<const char*>(feed) - data) + 1;
    }
    std::memset(data + buffer.length, 0, simdjson::SIMDJSON_PADDING);
    line = read_document_lines(store, parser, batch, path, data, complete, line, stage);
    std::memmove(data, data + complete, buffer.length - complete);
    buffer.length -= complete;
  }
  return true;
}

// A file's staged documents waiting for their turn to claim slots.
struct WaitingFile {
  size_t index = 0;
  std::string path;
  FileStage stage;
  // Set under the order's lock when the turn comes; claimed last.
  size_t first = 0, granted = 0;
  ErrorCode short_by = SUCCESS;
  std::atomic<bool> claimed{false};
};

// Gives the files of a load their slots in the order of the list, whichever
// parser thread read them and whenever: a file read before those ahead of it
// waits, staged, until they have all been read.
class SlotOrder {
public:
  SlotOrder(VectorStore* store, size_t files) : store_(store), arrived_(files, 0), waiting_(files, nullptr) {}

  // File `index` has been read; file (null for one that gave nothing) claims
  // its slots once every file before it has been read.
  void arrive(size_t index, WaitingFile* file, bool stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_[index] = 1;
    waiting_[index] = file;
    bool claimed = false;
    for (; next_ < arrived_.size() && arrived_[next_]; ++next_) {
      WaitingFile* w = waiting_[next_];
      if (w == nullptr) continue;
      // After a failure nothing more is stored; the others' turns still come.
      const size_t want = stop ? 0 : w->stage.documents.size();
      w->granted = store_->claim_slots(want, &w->first, &w->short_by);
      w->claimed.store(true);
      waiting_[next_] = nullptr;
      claimed = true;
    }
    if (claimed) turn_.notify_all();
  }

  // Waits until file has claimed its slots, or the load stops.
  void wait_for(const WaitingFile& file, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!file.claimed.load() && !stop.load()) turn_.wait_for(lock, std::chrono::milliseconds(100));
  }

  // When file `index` has its turn (every file before it read) but has not
  // arrived, no other file can claim slots before it does: count of its
  // documents claim the next slots now, as claim_slots does. False when its
  // turn has not come, or the load has stopped.
  bool claim_early(size_t index, size_t count, const std::atomic<bool>& stop, size_t* first, size_t* granted,
                   ErrorCode* short_by) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ != index || stop.load()) return false;
    *granted = store_->claim_slots(count, first, short_by);
    return true;
  }

  // A stopped load's file that has not claimed its slots: it never will.
  // False when it claimed them first; it must then store them.
  bool withdraw(const WaitingFile& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file.claimed.load()) return false;
    if (waiting_[file.index] == &file) waiting_[file.index] = nullptr;
    return true;
  }

  void wake_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    turn_.notify_all();
  }

private:
  VectorStore* store_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::vector<char> arrived_;
  std::vector<WaitingFile*> waiting_;
  size_t next_ = 0;  // the first file not yet arrived
};

// Everything the threads of one load share.
struct Load {
  Load(VectorStore* store, LoadMode mode, const std::vector<FileInfo>& files, ReportLines& collector,
       const ProgressFn& progress, size_t listed)
      : store(store), mode(mode), files(files), collector(collector), progress(progress), listed(listed),
        documents_before(store->size()), order(store, files.size()) {}

  VectorStore* store;
  LoadMode mode;
  const std::vector<FileInfo>& files;
  ReportLines& collector;
  const ProgressFn& progress;
  size_t listed;
  size_t documents_before;
  SlotOrder order;

  std::unique_ptr<WorkQueue> queue = std::make_unique<WorkQueue>();
  std::atomic<bool> reading_done{false};
  std::atomic<bool> stop{false};
  // The summary line's counts: files below MMAP_SIZE_LIMIT, and the others.
  std::atomic<uint64_t> small_count{0};
  std::atomic<uint64_t> large_count{0};
  // The report's: files the reader read, and files the parser threads read.
  std::atomic<uint64_t> reader_reads{0};
  std::atomic<uint64_t> parser_reads{0};
  std::atomic<size_t> files_done{0};

  std::mutex progress_mutex;
  std::chrono::steady_clock::time_point last_progress{};

  std::atomic<bool> failed{false};
  char failure[256] = "";

  size_t documents() const {
    const size_t now = std::min(store->size(), store->capacity());
    return now > documents_before ? now - documents_before : 0;
  }

  // Keeps the first failure and stops every thread of the load.
  void fail(const char* cause, const char* detail) noexcept {
    bool expected = false;
    if (failed.compare_exchange_strong(expected, true)) std::snprintf(failure, sizeof failure, "%s%s", cause, detail);
    stop.store(true);
    queue->wake_all();
    try {
      order.wake_all();
    } catch (...) {
      // Waiters look again within a tenth of a second.
    }
  }

  void file_done() {
    // The last file's is left to the load's own final call.
    if (files_done.fetch_add(1) + 1 >= listed || !progress) return;
    std::unique_lock<std::mutex> lock(progress_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress < PROGRESS_INTERVAL) return;
    last_progress = now;
    // Files finished since the count above may include the last one, whose
    // report is the load's own.
    progress(LoadProgress{listed, std::min(files_done.load(), listed - 1), documents()});
  }
};

// No exception leaves a loader thread: it becomes the load's failure.
template <class F>
void run_guarded(Load& load, const char* where, F&& body) noexcept {
  try {
    body();
  } catch (const std::bad_alloc&) {
    load.fail("out of memory in ", where);
  } catch (const std::exception& e) {
    char cause[200];
    std::snprintf(cause, sizeof cause, "%s in ", e.what());
    load.fail(cause, where);
  } catch (...) {
    load.fail("unknown failure in ", where);
  }
}

// The reader's way: it reads the whole file and hands on the bytes.
bool read_by_reader(const std::string& path, uintmax_t size, WorkItem& item) {
  uintmax_t now_size = 0;
  std::string reason;
  const int fd = open_regular(path, &now_size, reason);
  if (fd < 0) {
    error_linef_for(path, "Error opening %s: %s", path.c_str(), reason.c_str());
    return false;
  }
  const bool ok = read_file(path, fd, size, item.content);
  ::close(fd);
  item.has_content = ok;
  return ok;
}

// What one parser thread (or the calling thread of a load on one thread)
// carries from file to file.
struct Parsing {
  explicit Parsing(Load& load) : lines(&load.collector, load.store->log()) {}
  CollectLines lines;
  simdjson::ondemand::parser parser{VectorStoreLoader::PARSER_MAX_CAPACITY};
  PaddedBytes buffer;
  IndexBatch* batch = nullptr;
  // Files read before their turn, oldest first, and one kept for reuse.
  std::vector<std::unique_ptr<WaitingFile>> waiting;
  std::unique_ptr<WaitingFile> spare;
};

// The parsers' way: the parser thread opens and reads the file, so that the
// system calls and copies of every file are spread over the parser threads,
// and only as many files are open as there are parser threads. A file the
// listing found large is read up to its listed size, as the reader would; a
// large JSON Lines file is read a piece at a time.
void read_by_parser(Load& load, Parsing& p, WorkItem& item, FileStage& stage) {
  uintmax_t size = 0;
  std::string reason;
  const int fd = open_regular(item.path, &size, reason);
  if (fd < 0) {
    error_linef_for(item.path, item.large ? "Error opening %s: %s" : "Error mapping file %s: %s", item.path.c_str(),
                    reason.c_str());
    return;
  }
  if (item.large)
    size = item.listed_size;
  else if (load.mode == LoadMode::Adaptive)
    load.small_count.fetch_add(1);
  bool ok;
  if (is_lines_file(item.path) && size > LINES_PIECE_BYTES) {
    ok = stream_lines(load.store, p.parser, *p.batch, item.path, fd, size, p.buffer, stage);
  } else {
    ok = read_file(item.path, fd, size, p.buffer);
    if (ok) process_padded(load.store, p.parser, *p.batch, item.path, p.buffer.data.get(), p.buffer.length, stage);
  }
  ::close(fd);
  if (ok && item.large && load.mode == LoadMode::Adaptive) load.large_count.fetch_add(1);
  if (ok) load.parser_reads.fetch_add(1);
}

// One listed file as the reader takes it: its work item, or null when it is
// skipped (its line written, the file counted as done and its turn passed).
std::unique_ptr<WorkItem> read_step(Load& load, size_t index) {
  const FileInfo& file = load.files[index];
  auto item = std::make_unique<WorkItem>();
  item->index = index;
  item->path = file.path.string();
  const std::string& path = item->path;
  bool ok = false;
  if (load.mode == LoadMode::Read) {
    uintmax_t size = 0;
    std::string reason;
    if (!size_of(file.path, size, reason)) {
      error_linef_for(path, "Error getting size of %s: %s", path.c_str(), reason.c_str());
    } else if (is_lines_file(path) && size > LINES_PIECE_BYTES) {
      // Read by its parser thread a piece at a time rather than whole.
      ok = true;
      item->large = true;
      item->listed_size = size;
    } else {
      ok = read_by_reader(path, size, *item);
      if (ok) load.reader_reads.fetch_add(1);
    }
  } else {
    ok = true;
    item->large = load.mode == LoadMode::Adaptive && !file.use_mmap;
    item->listed_size = file.size_bytes;
  }
  if (!ok) {
    load.order.arrive(index, nullptr, load.stop.load());
    load.file_done();
    return nullptr;
  }
  return item;
}

// Zero but in tests, which widen the window below with it.
std::atomic<int64_t> turn_check_delay_us{0};

void pause_for_tests() {
  if (const int64_t us = turn_check_delay_us.load(std::memory_order_relaxed))
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Stores the waiting files whose slots have been claimed, in the order they
// were read; with wait, waits for each in turn first.
void store_claimed(Load& load, Parsing& p, bool wait) {
  auto& waiting = p.waiting;
  size_t kept = 0;
  for (size_t i = 0; i < waiting.size(); ++i) {
    WaitingFile& w = *waiting[i];
    if (wait) load.order.wait_for(w, load.stop);
    if (!w.claimed.load()) {
      pause_for_tests();
      // Another thread's turn may claim its slots until it is withdrawn,
      // so only the withdrawal, under the order's lock, may drop it.
      if (!load.stop.load()) {
        waiting[kept++] = std::move(waiting[i]);
        continue;
      }
      if (load.order.withdraw(w)) continue;
    }
    store_file_stage(load.store, w.path, w.stage, w.first, w.granted, w.short_by, *p.batch);
    // Its vectors keep their room for the next file, unless it was a large one.
    if (!p.spare && w.stage.memory_bytes() <= WAITING_BYTES) p.spare = std::move(waiting[i]);
  }
  waiting.resize(kept);
}

size_t waiting_bytes(const Parsing& p) {
  size_t bytes = 0;
  for (const auto& w : p.waiting) bytes += w->stage.memory_bytes();
  return bytes;
}

// One work item as a parser takes it: read unless the reader did, parsed,
// its documents staged, its turn taken, and the file counted as done.
void parse_step(Load& load, Parsing& p, std::unique_ptr<WorkItem> item) {
  p.lines.set_path(item->path);
  std::unique_ptr<WaitingFile> w = p.spare ? std::move(p.spare) : std::make_unique<WaitingFile>();
  w->index = item->index;
  w->path = item->path;
  w->stage.clear();
  w->claimed.store(false);
  // A file whose turn has come stores its documents as they come.
  WaitingFile* staging = w.get();
  w->stage.flush = [&load, &p, staging](FileStage& stage) {
    size_t first = 0, granted = 0;
    ErrorCode short_by = SUCCESS;
    if (load.order.claim_early(staging->index, stage.documents.size(), load.stop, &first, &granted, &short_by))
      store_file_stage(load.store, staging->path, stage, first, granted, short_by, *p.batch);
  };
  if (item->has_content)
    process_padded(load.store, p.parser, *p.batch, item->path, item->content.data.get(), item->content.length,
                   w->stage);
  else
    read_by_parser(load, p, *item, w->stage);
  p.buffer.release_if_above(KEPT_BUFFER_BYTES);
  p.lines.set_path({});
  item.reset();
  WaitingFile* file = w.get();
  p.waiting.push_back(std::move(w));
  load.order.arrive(file->index, file, load.stop.load());
  store_claimed(load, p, false);
  // Files read out of turn wait beside the store: past a bound, this thread
  // waits for their turns rather than read on.
  while (!p.waiting.empty() && !load.stop.load() && waiting_bytes(p) > WAITING_BYTES) {
    load.order.wait_for(*p.waiting.front(), load.stop);
    store_claimed(load, p, false);
  }
  load.file_done();
}

// A parser's last step: the files still waiting take their turns (or, once
// the load has stopped, are dropped) and the index entries are merged.
void finish_parsing(Load& load, Parsing& p, IndexBatch& batch) {
  run_guarded(load, "a parser thread", [&] { store_claimed(load, p, true); });
  // Documents already stored are indexed, also after a failure.
  run_guarded(load, "a parser thread", [&] { load.store->merge_batch(batch); });
}

void reader_loop(Load& load) {
  run_guarded(load, "the reader thread", [&] {
    CollectLines lines(&load.collector, load.store->log());
    for (size_t i = 0; i < load.files.size(); ++i) {
      if (load.stop.load()) break;
      std::unique_ptr<WorkItem> item = read_step(load, i);
      if (!item) continue;
      if (!load.queue->push(item.get(), load.stop)) break;
      item.release();
    }
    load.reading_done.store(true);
    load.queue->wake_all();
  });
}

void parser_loop(Load& load) {
  IndexBatch batch;
  std::unique_ptr<Parsing> p;
  run_guarded(load, "a parser thread", [&] {
    p = std::make_unique<Parsing>(load);
    p->batch = &batch;
    while (void* raw = load.queue->take(load.reading_done, load.stop)) {
      parse_step(load, *p, std::unique_ptr<WorkItem>(static_cast<WorkItem*>(raw)));
    }
  });
  if (p) finish_parsing(load, *p, batch);
}

// With one thread allowed, the calling thread reads and parses each file in
// turn, and no thread is started.
void run_on_caller(Load& load) {
  IndexBatch batch;
  std::unique_ptr<Parsing> p;
  run_guarded(load, "the load", [&] {
    p = std::make_unique<Parsing>(load);
    p->batch = &batch;
    for (size_t i = 0; i < load.files.size(); ++i) {
      if (load.stop.load()) break;
      if (std::unique_ptr<WorkItem> item = read_step(load, i)) parse_step(load, *p, std::move(item));
    }
  });
  if (p) finish_parsing(load, *p, batch);
}

// Starts the reader and the parser threads and joins every one that started.
void run_threads(Load& load) {
  const unsigned n = VectorStoreLoader::parser_thread_count(*load.store);
  if (n <= 1) return run_on_caller(load);
  std::vector<std::thread> threads;
  try {
    threads.reserve(n + 1);
    threads.emplace_back(reader_loop, std::ref(load));
    for (unsigned t = 0; t < n; ++t) threads.emplace_back(parser_loop, std::ref(load));
  } catch (const std::system_error& e) {
    // Not e.code().message(): a string this handler could not allocate would
    // leave the threads started unjoined, which ends the process.
    char text[128];
    load.fail("could not start a loader thread: ", strerror_r(e.code().value(), text, sizeof text));
  } catch (const std::bad_alloc&) {
    load.fail("out of memory starting the loader threads", "");
  }
  for (std::thread& t : threads) t.join();
  load.queue->drain([](void* item) { delete static_cast<WorkItem*>(item); });
}

// Lists the directory's own entries named *.json, *.jsonl or *.ndjson; in the
// adaptive mode also their sizes, printing a line for each that has none.
// Not std::filesystem::directory_iterator: libstdc++ declares its error_code
// forms noexcept, so an entry's path it cannot allocate ends the process.
bool scan_directory(const std::string& directory, LoadMode mode, std::vector<FileInfo>& files, size_t& listed,
                    std::string* error) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
  int failure = dir ? 0 : errno;
  listed = 0;
  while (dir) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    if (!is_document_file(entry->d_name)) continue;
    ++listed;
    FileInfo info;
    info.path = fs::path(directory) / entry->d_name;
    const fs::path& p = info.path;
    if (mode == LoadMode::Adaptive) {
      std::string reason;
      if (!size_of(p, info.size_bytes, reason)) {
        error_linef_for(p.string(), "Error getting size of %s: %s", p.c_str(), reason.c_str());
        continue;
      }
      info.use_mmap = info.size_bytes < VectorStoreLoader::MMAP_SIZE_LIMIT;
    }
    files.push_back(std::move(info));
  }
  if (failure != 0) {
    if (error != nullptr) *error = "Cannot read directory '" + directory + "': " + errno_text(failure);
    files.clear();
    return false;
  }
  // Slots follow this order, so that a directory loads into the same store
  // however the file system lists it and whichever thread reads each file.
  std::sort(files.begin(), files.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.path.native() < b.path.native(); });
  return true;
}

}  // namespace

bool VectorStoreLoader::load(VectorStore* store, const std::string& directory, LoadMode mode, LoadReport* report,
                             const ProgressFn& progress, std::string* error) {
  LoadReport local;
  LoadReport& out = report != nullptr ? *report : local;
  out = LoadReport{};
  ReportLines collector(out.errors);
  CollectLines lines(&collector, store->log());
  if (store->is_finalized()) {
    // Nothing is read, and the report says so rather than look like an empty directory.
    error_line_for(directory, "Error loading " + directory + ": " + error_message(STORE_ALREADY_FINALIZED));
    if (progress) progress(LoadProgress{});
    return true;
  }
  std::vector<FileInfo> files;
  size_t listed = 0;
  if (!scan_directory(directory, mode, files, listed, error)) return false;
  out.files = listed;

  Load load(store, mode, files, collector, progress, listed);
  load.files_done.store(listed - files.size());
  if (!files.empty()) {
    run_threads(load);
    // Counted by the parser threads, so written once they are done.
    if (mode == LoadMode::Adaptive && !load.failed.load()) {
      const size_t small = static_cast<size_t>(load.small_count.load());
      const size_t large = static_cast<size_t>(load.large_count.load());
      note_linef("Adaptive loader: %zu files read by the parser threads (%zu under 5 MiB, %zu of 5 MiB or more)",
                 small + large, small, large);
    }
  }
  if (load.failed.load()) {
    throw LoadFailed("Load of '" + directory + "' failed: " + load.failure + "; the store stays open, holding the " +
                     std::to_string(load.documents()) + " documents added before the failure");
  }
  store->finalize();
  // The parser threads' file buffers are free now but stay in their malloc
  // arenas; hand those pages back rather than keep them beside the store.
  malloc_trim(0);
  out.documents = load.documents();
  out.files_read_by_reader = static_cast<size_t>(load.reader_reads.load());
  out.files_read_by_parsers = static_cast<size_t>(load.parser_reads.load());
  if (progress) progress(LoadProgress{listed, listed, out.documents});
  return true;
}

void VectorStoreLoader::addFileContent(VectorStore* store, simdjson::ondemand::parser& parser, const std::string& path,
                                       const char* data, size_t length) {
  PaddedBytes padded;
  if (!padded.allocate(length)) {
    error_linef_for(path, "Error reading %s: cannot allocate %zu bytes to hold it", path.c_str(),
                    length + simdjson::SIMDJSON_PADDING);
    return;
  }
  if (length != 0) std::memcpy(padded.data.get(), data, length);
  IndexBatch batch;
  FileStage stage;
  process_padded(store, parser, batch, path, padded.data.get(), length, stage);
  size_t first = 0;
  ErrorCode short_by = SUCCESS;
  const size_t granted = store->claim_slots(stage.documents.size(), &first, &short_by);
  store_file_stage(store, path, stage, first, granted, short_by, batch);
  store->merge_batch(batch);
}

namespace test_hooks {

void delay_turn_check(std::chrono::microseconds delay) { turn_check_delay_us.store(delay.count()); }

}  // namespace test_hooks

bool VectorStoreLoader::loadDirectory(VectorStore* store, const std::string& directory, std::string* error) {
  return load(store, directory, LoadMode::Read, nullptr, nullptr, error);
}

bool VectorStoreLoader::loadDirectoryMMap(VectorStore* store, const std::string& directory, std::string* error) {
  return load(store, directory, LoadMode::MMap, nullptr, nullptr, error);
}

bool VectorStoreLoader::loadDirectoryAdaptive(VectorStore* store, const std::string& directory, std::string* error) {
  return load(store, directory, LoadMode::Adaptive, nullptr, nullptr, error);
}

}  // namespace hybridstore
