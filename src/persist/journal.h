// Durable stores: a snapshot and, beside it, a journal of every change made
// since, appended before the change returns and replayed onto the snapshot
// by the next open.
//
// Journal layout, little-endian: a 32-byte header (magic "HYBJRNL1", format
// version, header length, the holder's process id, CRC-32C of the first 16
// bytes), then records, each: u32 payload length, u32 kind, u64 sequence
// number, the payload, CRC-32C of everything before it in the record.
// Sequence numbers follow one another across checkpoints; a snapshot records
// the last one it holds, and the replay skips what it already holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/vector_store.h"

namespace hybridstore {

// A write or flush of the journal failed (the change was not made), or the
// journal cannot be used: the message is the user's.
class JournalError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Another writer holds the store's journal.
class JournalLocked : public JournalError {
public:
  using JournalError::JournalError;
};

enum class JournalSync {
  ALWAYS,  // fdatasync before a change returns: survives a crash of the machine
  OS,      // handed to the OS only: survives a crash of the process
};

// Record kinds.
enum class RecordKind : uint32_t { UPSERT = 1, REMOVE = 2, BM25 = 3 };

struct DurableOptions {
  JournalSync sync = JournalSync::ALWAYS;
  // The journal's size past which a change checkpoints; 0: 64 MiB or half the
  // snapshot, whichever is larger.
  uint64_t checkpoint_bytes = 0;
  bool log = true;  // whether the recovery lines reach the standard error stream
};

class DurableStore {
public:
  // Opens the snapshot at path durable, its journal at path + ".journal":
  // takes the writer's lock (JournalLocked names the holder), reads the
  // snapshot by open_snapshot (which gives the sequence number it holds), or
  // when there is none saves make_new()'s store there (SnapshotError when
  // make_new is empty), then replays the journal onto it.
  static std::unique_ptr<DurableStore>
  open(const std::string& path, const DurableOptions& options,
       const std::function<std::unique_ptr<VectorStore>(uint64_t& sequence)>& open_snapshot,
       const std::function<std::unique_ptr<VectorStore>()>& make_new);
  ~DurableStore();
  DurableStore(const DurableStore&) = delete;
  DurableStore& operator=(const DurableStore&) = delete;

  const std::shared_ptr<VectorStore>& store() const { return store_; }
  const std::string& path() const { return path_; }
  const std::string& journal_path() const { return journal_path_; }
  bool closed() const { return fd_ < 0; }
  // The last sequence number written, and the journal's length in bytes.
  uint64_t sequence() const { return sequence_; }
  uint64_t journal_bytes() const { return end_; }

  // The changes, each journaled (and flushed, by the sync setting) before it
  // is made; JournalError when the journal cannot take it, the store then
  // unchanged. A refused upsert leaves no record.
  ErrorCode upsert(std::vector<PreparedDocument>& documents, UpsertCounts& counts);
  size_t remove(const std::vector<std::string>& ids);
  // The ids of the documents the filter selects are journaled and removed:
  // every document with such an id.
  size_t remove(const Filter& filter);
  void set_bm25_parameters(double k1, double b, double delta);

  // Writes a new snapshot holding every change so far and empties the
  // journal; compacts the store first. The store must not change meanwhile.
  void checkpoint();
  // Flushes, releases the lock; later changes throw.
  void close();
  // Whether path names the file of this store's snapshot.
  bool is_snapshot(const std::string& path) const;

private:
  DurableStore(std::string path, const DurableOptions& options);
  void lock_journal();
  void replay(const std::vector<char>& bytes);
  bool apply(RecordKind kind, const char* payload, size_t length);
  // Appends one record, flushed as the setting asks; JournalError when that fails.
  void append(RecordKind kind, const std::vector<char>& payload);
  // Takes the last record back (a change refused once written).
  void take_back();
  void maybe_checkpoint();
  void check_open() const;

  std::string path_, journal_path_;
  DurableOptions options_;
  std::shared_ptr<VectorStore> store_;
  int fd_ = -1;
  uint64_t end_ = 0;       // the journal's length
  uint64_t last_end_ = 0;  // its length before the last record
  uint64_t sequence_ = 0;  // the last sequence number given
  uint64_t snapshot_bytes_ = 0;
  bool broken_ = false;  // a record could not be taken back: the journal no longer says what memory holds
};

// The payload of an upsert record, and the documents read back from one.
std::vector<char> encode_upsert(const std::vector<PreparedDocument>& documents);
bool decode_upsert(const char* payload, size_t length, std::vector<PreparedDocument>& out);

}  // namespace hybridstore
