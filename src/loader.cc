/*
 * Loads a directory of JSON files into a vector store with one reader thread and several parser
 * threads joined by a lock-free queue. The reader turns each listed file into a heap item, holding
 * either its bytes or a memory mapping, and pushes it; a parser takes the item, parses a padded
 * copy, adds its documents and destroys it. One mode value, passed to both sides, tells what type
 * each untyped queue pointer has. Parsers gather index entries in their own batches and merge them
 * before they exit, and the store is finalized only after all threads have been joined. A file
 * that can't be read or parsed is skipped without failing the load.
 */
#include "loader.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CPU_PAUSE() _mm_pause()
#else
#define CPU_PAUSE() ((void)0)
#endif

namespace fs = std::filesystem;

// Each call claims its own position, then waits until the slot for it is empty, so a full queue
// holds the producer back. Null marks an empty slot, so item must not be null.
void WorkQueue::push(void* item) {
  const int32_t p = write_pos.fetch_add(1);
  std::atomic<void*>& slot = slots[slot_of(p)];
  void* expected = nullptr;
  while (!slot.compare_exchange_strong(expected, item)) {
    // Spins on plain loads, which leave the cache line shared, and retries the exchange only once
    // the slot looks empty.
    do {
      CPU_PAUSE();
    } while (slot.load() != nullptr);
    // The failed exchange wrote the slot's pointer into expected; without this reset the next try
    // could overwrite an item nobody has taken.
    expected = nullptr;
  }
}

// Returns the next item, whose ownership passes to the caller, or null once reading is done and
// every position has been claimed.
void* WorkQueue::take(const std::atomic<bool>& reading_done) {
  int32_t r = read_pos.load();
  for (;;) {
    // Subtracting as unsigned and reading the result as signed keeps the distance right when
    // write_pos has wrapped; zero or less means there is nothing to claim.
    if (static_cast<int32_t>(static_cast<uint32_t>(write_pos.load()) - static_cast<uint32_t>(r)) <= 0) {
      if (reading_done.load()) {
        // The last push may have landed between the emptiness check and the flag. The flag is set
        // after that push, so positions read again now are final, and only a second empty result
        // ends the queue.
        r = read_pos.load();
        if (static_cast<int32_t>(static_cast<uint32_t>(write_pos.load()) - static_cast<uint32_t>(r)) <= 0)
          return nullptr;
        continue;
      }
      sched_yield();
      r = read_pos.load();
      continue;
    }
    // On failure r receives the current position, and the loop checks for emptiness again before
    // another try. Claiming only below write_pos means a producer has already committed to filling
    // this slot.
    if (read_pos.compare_exchange_strong(r, r + 1)) break;
  }
  std::atomic<void*>& slot = slots[slot_of(r)];
  void* item = slot.exchange(nullptr);
  // The producer advances write_pos before it stores the pointer, so a claimed slot can still be
  // empty for a moment.
  while (item == nullptr) {
    CPU_PAUSE();
    if (slot.load() != nullptr) item = slot.exchange(nullptr);
  }
  return item;
}

// Any earlier mapping is released first, so an object can be reused. The descriptor stays open
// along with the mapping until close.
bool MappedFile::open(const std::string& path) {
  close();
  // Reset only after close, which needs the old length for munmap.
  length = 0;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    fd = -1;
    return false;
  }
  length = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file succeeds with addr left null; content_of turns
  // that into zero bytes.
  if (length == 0) return true;
  void* p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    fd = -1;
    addr = nullptr;
    return false;
  }
  addr = static_cast<const unsigned char*>(p);
  // Only a hint to the kernel, so its result is ignored.
  madvise(p, length, MADV_SEQUENTIAL);
  return true;
}

// Can be called repeatedly: each resource is released only if held and then marked as gone.
void MappedFile::close() {
  if (addr != nullptr) {
    munmap(const_cast<unsigned char*>(addr), length);
    addr = nullptr;
  }
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

unsigned VectorStoreLoader::parser_thread_count() {
  // The standard lets this return 0 when the count is unknown; at least one parser is needed to
  // drain the queue.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

namespace {

// Decides which item type stands behind the queue's void pointers, so the reader and the parsers
// of one load must be given the same value.
enum class Mode { Read, MMap, Adaptive };

// Documents a parser thread stores before it merges their index entries.
constexpr size_t BATCH_DOCUMENTS = 4096;

// Lists the directory's own entries whose extension is exactly ".json".
bool scan_directory(const std::string& directory, Mode mode, std::vector<FileInfo>& files, std::string* error) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(directory), ec);
  const fs::path json(".json");
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // The comparison is case-sensitive, so "a.JSON" is skipped; a file named just ".json" has no
    // extension and is skipped as well.
    if (p.extension().compare(json) != 0) continue;
    FileInfo info;
    info.path = p;
    if (mode == Mode::Adaptive) {
      // A separate error code, so that a file whose size can't be read is passed over without
      // ending the scan.
      std::error_code size_ec;
      const uintmax_t size = fs::file_size(p, size_ec);
      if (size_ec) continue;
      info.size_bytes = size;
      // Files below the limit are mapped; one exactly at the limit or above is read through a
      // stream.
      info.use_mmap = size < VectorStoreLoader::MMAP_SIZE_LIMIT;
    }
    files.push_back(std::move(info));
  }
  if (ec) {
    if (error != nullptr) *error = "Cannot read directory '" + directory + "': " + ec.message();
    // A scan that broke off midway leaves no partial list behind.
    files.clear();
    return false;
  }
  return true;
}

// The parser's view of one work item's bytes.
struct Content {
  const char* data;
  size_t length;
};

// The result borrows the item's bytes, so the item must outlive its use; parser_loop destroys it
// only after processing.
Content content_of(void* raw, Mode mode) {
  switch (mode) {
    case Mode::Read: {
      auto* item = static_cast<ReadItem*>(raw);
      return {item->content.data(), item->content.size()};
    }
    case Mode::MMap: {
      auto* item = static_cast<MappedItem*>(raw);
      return {reinterpret_cast<const char*>(item->mapping->addr), item->mapping->addr ? item->mapping->length : 0};
    }
    case Mode::Adaptive: {
      auto* item = static_cast<AdaptiveItem*>(raw);
      if (!item->use_mmap) return {item->content.data(), item->content.size()};
      const MappedFile* m = item->mapping;
      return {reinterpret_cast<const char*>(m->addr), m->addr ? m->length : 0};
    }
  }
  return {nullptr, 0};
}

const std::string& path_of(void* raw, Mode mode) {
  switch (mode) {
    case Mode::Read:
      return static_cast<ReadItem*>(raw)->path;
    case Mode::MMap:
      return static_cast<MappedItem*>(raw)->path;
    default:
      return static_cast<AdaptiveItem*>(raw)->path;
  }
}

void destroy_item(void* raw, Mode mode) {
  switch (mode) {
    case Mode::Read:
      delete static_cast<ReadItem*>(raw);
      break;
    case Mode::MMap:
      delete static_cast<MappedItem*>(raw);
      break;
    case Mode::Adaptive:
      delete static_cast<AdaptiveItem*>(raw);
      break;
  }
}

void print_hints(ErrorCode code) {
  switch (code) {
    case EMBEDDING_DIMENSION_MISMATCH:
      std::fputs("  Check that all embeddings have the same dimensions\n", stderr);
      break;
    case REQUIRED_FIELD_MISSING:
    case JSON_NO_SUCH_FIELD:
      std::fputs(
          "  Expected JSON format: {\"id\": string, \"text\": string, \"metadata\": {\"embedding\": [numbers...]}}\n",
          stderr);
      std::fputs("  Required fields: id, text (or content), metadata.embedding\n", stderr);
      std::fputs("  Note: 'embedding' must be inside 'metadata' object\n", stderr);
      std::fputs("  Note: 'text' and 'content' are interchangeable (Spring AI compatibility)\n", stderr);
      break;
    case STORE_ALREADY_FINALIZED:
      std::fputs("  Store has been finalized and cannot accept new documents\n", stderr);
      break;
    default:
      break;
  }
}

void report_refused(const std::string& path, ErrorCode code, Mode mode) {
  std::fprintf(stderr, "Error adding document from %s: %s\n", path.c_str(), error_message(code));
  // The other modes print just the error line. addFileContent passes Mode::Read and so gets the
  // hints too.
  if (mode == Mode::Read) print_hints(code);
}

// Whether the value that starts the text is closed by the text's last
// non-blank byte, counting brackets outside strings.
bool root_closes_at_end(const char* data, size_t length) {
  size_t last = length;
  while (last > 0 && std::isspace(static_cast<unsigned char>(data[last - 1]))) --last;
  long depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < last; ++i) {
    const char c = data[i];
    if (in_string) {
      // Skips the escaped byte, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The first return to depth zero must be the last non-blank byte: {"a":"}"} passes, since
      // the inner brace is in a string, while {"a":1} x fails.
      if (--depth == 0) return i + 1 == last;
      if (depth < 0) return false;
    }
  }
  // Reached when the brackets never balance, or when the text holds none, such as a bare number.
  return false;
}

// Parses one file's bytes and adds every document it holds.
void process_content(VectorStore* store, simdjson::ondemand::parser& parser, IndexBatch& batch, const std::string& path,
                     Content in, Mode mode) {
  const size_t n = in.length;
  // simdjson may read past the end of its input, so the bytes are copied into a buffer with the
  // padding it requires. The nothrow form turns a failed allocation into an input of length 0
  // instead of an exception that would end the parser thread.
  std::unique_ptr<char[]> padded(new (std::nothrow) char[n + simdjson::SIMDJSON_PADDING]);
  size_t length = n;
  if (!padded) {
    length = 0;
  } else {
    if (n > 0) std::memcpy(padded.get(), in.data, n);
    std::memset(padded.get() + n, 0, simdjson::SIMDJSON_PADDING);
  }

  // The first byte that is not C whitespace decides: '[' means an array file.
  bool is_array = false;
  if (padded) {
    for (size_t i = 0; i < length; ++i) {
      const unsigned char c = static_cast<unsigned char>(padded[i]);
      if (c == '\0') break;
      // The range from tab to carriage return also takes in newline, vertical tab and form feed.
      if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
      is_array = c == '[';
      break;
    }
  }

  static const char EMPTY_INPUT[simdjson::SIMDJSON_PADDING] = {};
  const char* data = padded ? padded.get() : EMPTY_INPUT;
  simdjson::ondemand::document doc;
  // The document reads lazily from data and the parser, so both must stay untouched until its last
  // value has been used.
  auto error = parser.iterate(data, length, length + simdjson::SIMDJSON_PADDING).get(doc);
  if (error) {
    std::fprintf(stderr, "Error parsing %s: %s\n", path.c_str(), simdjson::error_message(error));
    return;
  }
  if (is_array) {
    simdjson::ondemand::array array;
    error = doc.get_array().get(array);
    if (error) {
      std::fprintf(stderr, "Error getting array from %s: %s\n", path.c_str(), simdjson::error_message(error));
      return;
    }
    for (auto element : array) {
      simdjson::ondemand::value value;
      // Errors surface only as the iteration reaches them, so documents before this point have
      // already been added and stay in the store.
      if (element.get(value)) break;  // malformed past this point
      simdjson::ondemand::json_type type;
      if (value.type().get(type)) break;
      // Elements that aren't objects are passed over: [1, {...}] offers only the second to the
      // store.
      if (type != simdjson::ondemand::json_type::object) continue;
      simdjson::ondemand::object object;
      if (value.get_object().get(object)) break;
      const ErrorCode code = store->add_document(object, batch);
      // A refused document is reported, and the rest of the array still gets its turn.
      if (code != SUCCESS) report_refused(path, code, mode);
      // Checked after each element, so one large array can merge several times and the batch stays
      // bounded within a file.
      if (batch.documents() >= BATCH_DOCUMENTS) store->merge_batch(batch);
    }
  } else {
    // The parser checks a root array's closing bracket but not a root
    // object's closing brace; an unclosed object is not a document.
    if (!root_closes_at_end(data, length)) return;
    simdjson::ondemand::object object;
    if (doc.get_object().get(object)) return;
    const ErrorCode code = store->add_document(object, batch);
    if (code != SUCCESS) report_refused(path, code, mode);
  }
}

void parser_loop(VectorStore* store, WorkQueue& queue, const std::atomic<bool>& reading_done, Mode mode,
                 unsigned thread) {
  IndexBatch batch(thread);
  // One parser serves all of the thread's files, so its buffers are reused.
  simdjson::ondemand::parser parser(VectorStoreLoader::PARSER_MAX_CAPACITY);
  if (mode != Mode::MMap) {
    // Best effort: on failure the parser sizes itself for its first file.
    auto presized = parser.allocate(VectorStoreLoader::PARSER_PRESIZE, VectorStoreLoader::PARSER_MAX_DEPTH);
    (void)presized;
  }
  while (void* item = queue.take(reading_done)) {
    // The path and content both point into the item, so destroy_item has to come after this call.
    process_content(store, parser, batch, path_of(item, mode), content_of(item, mode), mode);
    destroy_item(item, mode);
  }
  // Hands over the entries left since the last full batch; without it they would never reach the
  // index.
  store->merge_batch(batch);
}

// Reads a whole file through a stream into buffer; prints and returns false on failure.
bool read_with_stream(const fs::path& path, uintmax_t size, std::vector<char>& buffer) {
  std::ifstream stream(path, std::ios::binary);
  if (stream.fail()) {
    std::fprintf(stderr, "Error opening %s\n", path.c_str());
    return false;
  }
  buffer.reserve(static_cast<size_t>(size));
  buffer.resize(static_cast<size_t>(size));
  stream.read(buffer.data(), static_cast<std::streamsize>(size));
  // A file that has shrunk since its size was taken hits the end early, which sets failbit and
  // counts as an error. If it has grown, only the first size bytes are read.
  if (stream.fail() || stream.bad()) {
    std::fprintf(stderr, "Error reading %s\n", path.c_str());
    return false;
  }
  return true;
}

// The only producer for the queue. A file that fails is reported and skipped, and buffer is reused
// from one file to the next.
void reader_loop(const std::vector<FileInfo>& files, WorkQueue& queue, std::atomic<bool>& reading_done, Mode mode,
                 std::atomic<uint64_t>& mapped_count, std::atomic<uint64_t>& read_count) {
  std::vector<char> buffer;
  if (mode != Mode::MMap) buffer.reserve(VectorStoreLoader::READ_BUFFER_RESERVE);
  for (const FileInfo& file : files) {
    const std::string path = file.path.string();
    if (mode == Mode::Read) {
      std::error_code ec;
      const uintmax_t size = fs::file_size(file.path, ec);
      if (ec) {
        std::fprintf(stderr, "Error getting size of %s: %s\n", path.c_str(), ec.message().c_str());
        continue;
      }
      if (!read_with_stream(file.path, size, buffer)) continue;
      // The item gets its own copy, because buffer is overwritten by the next file while a parser
      // may still be reading this one.
      auto* item = new ReadItem{path, std::string(buffer.data(), buffer.size())};
      queue.push(item);
    } else if (mode == Mode::MMap || file.use_mmap) {
      auto mapping = std::make_unique<MappedFile>();
      if (!mapping->open(path)) {
        std::fprintf(stderr, "Error mapping file %s\n", path.c_str());
        continue;
      }
      if (mode == Mode::MMap) {
        auto* item = new MappedItem;
        item->path = path;
        // Until this release the unique_ptr frees the mapping on failure; afterwards the item
        // carries the pointer to the parser.
        item->mapping = mapping.release();
        queue.push(item);
      } else {
        auto* item = new AdaptiveItem;
        item->path = path;
        item->use_mmap = true;
        item->mapping = mapping.release();
        mapped_count.fetch_add(1);
        queue.push(item);
      }
    } else {
      if (!read_with_stream(file.path, file.size_bytes, buffer)) continue;
      auto* item = new AdaptiveItem;
      item->path = path;
      item->content.assign(buffer.data(), buffer.size());
      read_count.fetch_add(1);
      queue.push(item);
    }
  }
  // Must follow the last push: take treats an empty queue with this flag set as the end, and would
  // otherwise leave items behind.
  reading_done.store(true);
  if (mode == Mode::Adaptive) {
    std::fprintf(stderr, "Adaptive loader: %zu files via mmap, %zu files via standard\n",
                 static_cast<size_t>(mapped_count.load()), static_cast<size_t>(read_count.load()));
  }
  std::vector<char>().swap(buffer);
}

// Returns false only when the directory can't be listed, in which case the store isn't finalized.
// An already finalized store is left as it is, and a directory without matching files still
// finalizes it.
bool load(VectorStore* store, const std::string& directory, Mode mode, std::string* error) {
  if (store->is_finalized()) return true;
  std::vector<FileInfo> files;
  if (!scan_directory(directory, mode, files, error)) return false;
  if (files.empty()) {
    store->finalize();
    return true;
  }
  auto queue = std::make_unique<WorkQueue>();
  std::atomic<bool> reading_done{false};
  std::atomic<uint64_t> mapped_count{0};
  std::atomic<uint64_t> read_count{0};

  // The threads borrow these locals by reference, so both kinds are joined before the function
  // returns.
  std::thread reader(reader_loop, std::cref(files), std::ref(*queue), std::ref(reading_done), mode,
                     std::ref(mapped_count), std::ref(read_count));
  std::vector<std::thread> parsers;
  const unsigned n = VectorStoreLoader::parser_thread_count();
  parsers.reserve(n);
  for (unsigned t = 0; t < n; ++t) {
    parsers.emplace_back(parser_loop, store, std::ref(*queue), std::cref(reading_done), mode, t);
  }
  reader.join();
  for (std::thread& t : parsers) t.join();
  // Every parser has merged its last batch before its join, so no index entries arrive after this.
  store->finalize();
  return true;
}

}  // namespace

// Adds one file's bytes on the calling thread and merges them before returning. The store is not
// finalized, so the caller can add more files and has to finalize it afterwards.
void VectorStoreLoader::addFileContent(VectorStore* store, simdjson::ondemand::parser& parser, const std::string& path,
                                       const char* data, size_t length) {
  IndexBatch batch;
  process_content(store, parser, batch, path, {data, length}, Mode::Read);
  store->merge_batch(batch);
}

bool VectorStoreLoader::loadDirectory(VectorStore* store, const std::string& directory, std::string* error) {
  return load(store, directory, Mode::Read, error);
}

bool VectorStoreLoader::loadDirectoryMMap(VectorStore* store, const std::string& directory, std::string* error) {
  return load(store, directory, Mode::MMap, error);
}

bool VectorStoreLoader::loadDirectoryAdaptive(VectorStore* store, const std::string& directory, std::string* error) {
  return load(store, directory, Mode::Adaptive, error);
}
