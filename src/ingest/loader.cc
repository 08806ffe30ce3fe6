#include "ingest/loader.h"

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
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// One listed file on its way from the reader to a parser thread: its bytes,
// read by the reader, or only its path, for the parser thread to read.
struct WorkItem {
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
    error_linef_for(path, "Error parsing %s: %s", path.c_str(), simdjson::error_message(simdjson::CAPACITY));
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

// Parses one file's padded bytes and adds every document it holds.
void process_padded(VectorStore* store, simdjson::ondemand::parser& parser, IndexBatch& batch, const std::string& path,
                    const char* data, size_t length, LoadMode mode) {
  // The parser grows to each file's size as it comes, never beyond it.
  if (parser.capacity() < length && length <= VectorStoreLoader::PARSER_MAX_CAPACITY &&
      parser.allocate(length, VectorStoreLoader::PARSER_MAX_DEPTH) != simdjson::SUCCESS) {
    error_linef_for(path, "Error parsing %s: cannot allocate the parser's buffers for %zu bytes", path.c_str(), length);
    return;
  }
  add_file_documents(store, parser, batch, path, data, length, mode == LoadMode::Read);
}

// Everything the threads of one load share.
struct Load {
  Load(VectorStore* store, LoadMode mode, const std::vector<FileInfo>& files, ReportLines& collector,
       const ProgressFn& progress, size_t listed)
      : store(store), mode(mode), files(files), collector(collector), progress(progress), listed(listed),
        documents_before(store->size()) {}

  VectorStore* store;
  LoadMode mode;
  const std::vector<FileInfo>& files;
  ReportLines& collector;
  const ProgressFn& progress;
  size_t listed;
  size_t documents_before;

  std::unique_ptr<WorkQueue> queue = std::make_unique<WorkQueue>();
  std::atomic<bool> reading_done{false};
  std::atomic<bool> stop{false};
  // The summary line's counts: files below MMAP_SIZE_LIMIT, and the others.
  std::atomic<uint64_t> mapped_count{0};
  std::atomic<uint64_t> read_count{0};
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
  }

  void file_done() {
    // The last file's is left to the load's own final call.
    if (files_done.fetch_add(1) + 1 >= listed || !progress) return;
    std::unique_lock<std::mutex> lock(progress_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress < PROGRESS_INTERVAL) return;
    last_progress = now;
    progress(LoadProgress{listed, files_done.load(), documents()});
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

// The parsers' way: the parser thread opens and reads the file, so that the
// system calls and copies of every file are spread over the parser threads,
// and only as many files are open as there are parser threads. A file the
// listing found large is read up to its listed size, as the reader would.
bool read_by_parser(Load& load, WorkItem& item, PaddedBytes& buffer) {
  uintmax_t size = 0;
  std::string reason;
  const int fd = open_regular(item.path, &size, reason);
  if (fd < 0) {
    error_linef_for(item.path, item.large ? "Error opening %s: %s" : "Error mapping file %s: %s", item.path.c_str(),
                    reason.c_str());
    return false;
  }
  if (item.large)
    size = item.listed_size;
  else
    load.mapped_count.fetch_add(1);
  const bool ok = read_file(item.path, fd, size, buffer);
  ::close(fd);
  if (ok && item.large) load.read_count.fetch_add(1);
  if (ok) load.parser_reads.fetch_add(1);
  return ok;
}

// One listed file as the reader takes it: its work item, or null when it is
// skipped (its line written, the file counted as done).
std::unique_ptr<WorkItem> read_step(Load& load, const FileInfo& file) {
  auto item = std::make_unique<WorkItem>();
  item->path = file.path.string();
  const std::string& path = item->path;
  bool ok = false;
  if (load.mode == LoadMode::Read) {
    uintmax_t size = 0;
    std::string reason;
    if (size_of(file.path, size, reason)) {
      ok = read_by_reader(path, size, *item);
      if (ok) load.read_count.fetch_add(1);
      if (ok) load.reader_reads.fetch_add(1);
    } else
      error_linef_for(path, "Error getting size of %s: %s", path.c_str(), reason.c_str());
  } else {
    ok = true;
    item->large = load.mode == LoadMode::Adaptive && !file.use_mmap;
    item->listed_size = file.size_bytes;
  }
  if (!ok) {
    load.file_done();
    return nullptr;
  }
  return item;
}

// One work item as a parser takes it: read unless the reader did, parsed,
// its documents added, and the file counted as done.
void parse_step(Load& load, simdjson::ondemand::parser& parser, IndexBatch& batch, CollectLines& lines,
                PaddedBytes& buffer, std::unique_ptr<WorkItem> item) {
  lines.set_path(item->path);
  const PaddedBytes* bytes = item->has_content ? &item->content : &buffer;
  if (item->has_content || read_by_parser(load, *item, buffer)) {
    process_padded(load.store, parser, batch, item->path, bytes->data.get(), bytes->length, load.mode);
  }
  buffer.release_if_above(KEPT_BUFFER_BYTES);
  lines.set_path({});
  item.reset();
  load.file_done();
}

void reader_loop(Load& load) {
  run_guarded(load, "the reader thread", [&] {
    CollectLines lines(&load.collector, load.store->log());
    for (const FileInfo& file : load.files) {
      if (load.stop.load()) break;
      std::unique_ptr<WorkItem> item = read_step(load, file);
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
  run_guarded(load, "a parser thread", [&] {
    CollectLines lines(&load.collector, load.store->log());
    simdjson::ondemand::parser parser(VectorStoreLoader::PARSER_MAX_CAPACITY);
    PaddedBytes buffer;
    while (void* raw = load.queue->take(load.reading_done, load.stop)) {
      parse_step(load, parser, batch, lines, buffer, std::unique_ptr<WorkItem>(static_cast<WorkItem*>(raw)));
    }
  });
  // Documents already stored are indexed, also after a failure.
  run_guarded(load, "a parser thread", [&] { load.store->merge_batch(batch); });
}

// With one thread allowed, the calling thread reads and parses each file in
// turn, and no thread is started.
void run_on_caller(Load& load) {
  IndexBatch batch;
  run_guarded(load, "the load", [&] {
    CollectLines lines(&load.collector, load.store->log());
    simdjson::ondemand::parser parser(VectorStoreLoader::PARSER_MAX_CAPACITY);
    PaddedBytes buffer;
    for (const FileInfo& file : load.files) {
      if (load.stop.load()) break;
      if (std::unique_ptr<WorkItem> item = read_step(load, file))
        parse_step(load, parser, batch, lines, buffer, std::move(item));
    }
  });
  run_guarded(load, "the load", [&] { load.store->merge_batch(batch); });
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
    load.fail("could not start a loader thread: ", e.code().message().c_str());
  } catch (const std::bad_alloc&) {
    load.fail("out of memory starting the loader threads", "");
  }
  for (std::thread& t : threads) t.join();
  load.queue->drain([](void* item) { delete static_cast<WorkItem*>(item); });
}

// Lists the directory's own entries named *.json, *.jsonl or *.ndjson; in the
// adaptive mode also their sizes, printing a line for each that has none.
bool scan_directory(const std::string& directory, LoadMode mode, std::vector<FileInfo>& files, size_t& listed,
                    std::string* error) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(directory), ec);
  listed = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_document_file(p.filename().native())) continue;
    ++listed;
    FileInfo info;
    info.path = p;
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
  if (ec) {
    if (error != nullptr) *error = "Cannot read directory '" + directory + "': " + ec.message();
    files.clear();
    return false;
  }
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
      note_linef("Adaptive loader: %zu files via mmap, %zu files via standard",
                 static_cast<size_t>(load.mapped_count.load()), static_cast<size_t>(load.read_count.load()));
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
  process_padded(store, parser, batch, path, padded.data.get(), length, LoadMode::Read);
  store->merge_batch(batch);
}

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
