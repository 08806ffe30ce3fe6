// Bulk loading of a directory of JSON files: one reader thread, a bounded
// lock-free queue, and parser threads that add every document they parse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "simdjson.h"
#include "store/vector_store.h"

namespace hybridstore {

// Hand-off of work items from the one reader to any number of takers. Both
// sides go without locks while there is work or room; a side that has to wait
// spins briefly, then sleeps until the other side wakes it.
class alignas(64) WorkQueue {
public:
  static constexpr int32_t QUEUE_SLOTS = 1024;

  // Exchanges bits 0-2 and 3-5 of p mod 1024, so eight consecutive positions
  // fall on eight different cache lines.
  static constexpr size_t slot_of(int32_t p) {
    const uint32_t i = static_cast<uint32_t>(p) & (QUEUE_SLOTS - 1);
    return (i & ~0x3Fu) | ((i & 0x7u) << 3) | ((i >> 3) & 0x7u);
  }

  // Reader only; waits while the slot still holds an untaken item. False, the
  // item not stored, once stop is set.
  bool push(void* item, const std::atomic<bool>& stop);
  // Null once reading_done is set and nothing is left to claim, or once stop
  // is set (items may then stay behind: see drain).
  void* take(const std::atomic<bool>& reading_done, const std::atomic<bool>& stop);
  // Wakes every waiting thread; call after setting reading_done or stop.
  void wake_all();
  // Hands every item still stored to f; only once no thread uses the queue.
  template <class F>
  void drain(F&& f) {
    for (auto& slot : slots) {
      if (void* item = slot.exchange(nullptr)) f(item);
    }
  }

private:
  alignas(64) std::atomic<int32_t> write_pos{0};
  alignas(64) std::atomic<int32_t> read_pos{0};
  // Futex words, bumped to wake the takers (items) or the reader (space).
  alignas(64) std::atomic<int32_t> items_seq{0};
  std::atomic<int32_t> takers_sleeping{0};
  alignas(64) std::atomic<int32_t> space_seq{0};
  std::atomic<int32_t> reader_sleeping{0};
  alignas(64) std::atomic<void*> slots[QUEUE_SLOTS] = {};
};

struct LoadError {
  std::string path;     // the file concerned, "" if none
  std::string message;  // the line as written to the standard error stream, without "\n"
};

struct LoadReport {
  size_t files = 0;      // *.json, *.jsonl and *.ndjson entries seen
  size_t documents = 0;  // documents this load added
  // Files whose bytes the reader thread read, and files the parser threads
  // opened and read themselves.
  size_t files_read_by_reader = 0;
  size_t files_read_by_parsers = 0;
  // What was not loaded and why: the lines written for files and documents.
  std::vector<LoadError> errors;
};

struct LoadProgress {
  size_t files = 0, files_done = 0, documents = 0;
};

// Called on a loader thread now and then, never on two at once, and last, on
// the calling thread, with files_done == files: only that last call has it.
using ProgressFn = std::function<void(const LoadProgress&)>;

enum class LoadMode { Read, MMap, Adaptive };

// A load that could not go on: a thread could not start, or memory ran out
// outside of any single file. what() names the cause and the store's state.
class LoadFailed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class VectorStoreLoader {
public:
  static constexpr size_t PARSER_MAX_CAPACITY = 1ull << 30;
  static constexpr size_t PARSER_MAX_DEPTH = 1024;
  static constexpr uintmax_t MMAP_SIZE_LIMIT = 5ull << 20;

  // Loads every *.json, *.jsonl and *.ndjson file of directory into store and
  // finalizes it; the way files are read depends on mode (Read: by the reader
  // thread; MMap: by the parser threads; Adaptive: by the parser threads below
  // MMAP_SIZE_LIMIT, else by the reader). Returns false, with *error naming the directory and
  // the system's reason, when the directory cannot be listed; the store is
  // then untouched. report (may be null) receives the counts and every line
  // the load wrote to the standard error stream. Throws LoadFailed when the
  // load cannot go on; the store then stays open, holding the documents added
  // before the failure.
  static bool load(VectorStore* store, const std::string& directory, LoadMode mode, LoadReport* report,
                   const ProgressFn& progress, std::string* error);

  static bool loadDirectory(VectorStore* store, const std::string& directory, std::string* error = nullptr);
  static bool loadDirectoryMMap(VectorStore* store, const std::string& directory, std::string* error = nullptr);
  static bool loadDirectoryAdaptive(VectorStore* store, const std::string& directory, std::string* error = nullptr);

  // Adds every document of one file's bytes, as a parser thread of
  // loadDirectory does, reporting refusals under the name path.
  static void addFileContent(VectorStore* store, simdjson::ondemand::parser& parser, const std::string& path,
                             const char* data, size_t length);

  // Parser threads a load into store starts: one per thread the store may
  // use, at least one; with one, the calling thread does all of the load.
  static unsigned parser_thread_count(const VectorStore& store);
};

// Hooks for tests only; never called by the module itself.
namespace test_hooks {

// A parser thread that finds a file it read out of turn still without its
// slots pauses this long before it decides what to do with it, as if the OS
// had not scheduled it. Zero for none.
void delay_turn_check(std::chrono::microseconds delay);

}  // namespace test_hooks

}  // namespace hybridstore
