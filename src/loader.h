// Bulk loading of a directory of JSON files: one reader thread, a bounded
// lock-free queue, and one parser thread per hardware thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "simdjson.h"
#include "vector_store.h"

// Hand-off of work items from the one reader to any number of takers.
class alignas(64) WorkQueue {
public:
  static constexpr int32_t QUEUE_SLOTS = 1024;

  // Exchanges bits 0-2 and 3-5 of p mod 1024, so eight consecutive positions
  // fall on eight different cache lines.
  static constexpr size_t slot_of(int32_t p) {
    const uint32_t i = static_cast<uint32_t>(p) & (QUEUE_SLOTS - 1);
    return (i & ~0x3Fu) | ((i & 0x7u) << 3) | ((i >> 3) & 0x7u);
  }

  // Reader only; spins while the slot still holds an untaken item.
  void push(void* item);
  // Null once reading_done is set and nothing is left to claim.
  void* take(const std::atomic<bool>& reading_done);

private:
  alignas(64) std::atomic<int32_t> write_pos{0};
  alignas(64) std::atomic<int32_t> read_pos{0};
  alignas(64) std::atomic<void*> slots[QUEUE_SLOTS] = {};
};

// A read-only mapping of one file; empty files hold no mapping.
struct MappedFile {
  const unsigned char* addr = nullptr;
  size_t length = 0;
  int fd = -1;

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { close(); }

  bool open(const std::string& path);
  void close();
};

struct ReadItem {
  std::string path;
  std::string content;
};

struct MappedItem {
  std::string path;
  MappedFile* mapping = nullptr;
  ~MappedItem() { delete mapping; }
};

struct FileInfo {
  std::filesystem::path path;
  uintmax_t size_bytes = 0;
  bool use_mmap = false;
};

struct AdaptiveItem {
  std::string path;
  MappedFile* mapping = nullptr;
  std::string content;
  bool use_mmap = false;
  ~AdaptiveItem() { delete mapping; }
};

class VectorStoreLoader {
public:
  static constexpr size_t PARSER_MAX_CAPACITY = 1ull << 30;
  static constexpr size_t PARSER_PRESIZE = 512ull << 20;
  static constexpr size_t PARSER_MAX_DEPTH = 1024;
  static constexpr size_t READ_BUFFER_RESERVE = 1ull << 20;
  static constexpr uintmax_t MMAP_SIZE_LIMIT = 5ull << 20;

  // Each returns false, with *error naming the directory and the system's
  // reason, when the directory cannot be listed; the store is then untouched.
  // Otherwise the store ends finalized, whatever became of single files.
  static bool loadDirectory(VectorStore* store, const std::string& directory, std::string* error = nullptr);
  static bool loadDirectoryMMap(VectorStore* store, const std::string& directory, std::string* error = nullptr);
  static bool loadDirectoryAdaptive(VectorStore* store, const std::string& directory, std::string* error = nullptr);

  // Adds every document of one file's bytes, as a parser thread of
  // loadDirectory does, reporting refusals under the name path.
  static void addFileContent(VectorStore* store, simdjson::ondemand::parser& parser, const std::string& path,
                             const char* data, size_t length);

  // Parser threads a load starts: one per hardware thread, at least one.
  static unsigned parser_thread_count();
};
