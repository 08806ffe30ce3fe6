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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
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
  // The journal's size past which a change starts a checkpoint on a thread of
  // its own; 0: 64 MiB or half the snapshot, whichever is larger.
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

  // Group commit (sync ALWAYS): a change whose record is written now and
  // flushed with the others written meanwhile, then made by apply, in order,
  // on the calling thread, and settled (error null) or refused (the error's
  // message and whether the journal failed). With sync OS the change is made
  // at once. JournalError when the record cannot be written: nothing queued.
  using Apply = std::function<void()>;
  using Settle = std::function<void(const std::string* error, bool journal_failed)>;
  void upsert_later(std::vector<PreparedDocument> documents, std::function<void(ErrorCode, const UpsertCounts&)> done,
                    Settle settle);
  void remove_later(std::vector<std::string> ids, std::function<void(size_t)> done, Settle settle);
  // The documents the filter selects once every waiting change is made, as remove(filter) does.
  void remove_later(const Filter& filter, std::function<void(size_t)> done, Settle settle);
  // Set while the start of a flush is scheduled, so that it is scheduled once.
  bool flush_scheduled = false;
  // Whether changes wait for a flush that no one has started.
  bool flush_wanted() const { return !pending_.empty() && !flushing_; }
  // The flush, on any thread: a descriptor of the journal (closed by flush),
  // then fdatasync through it; 0 or errno. Starts with begin_flush on the
  // changes' thread, and end_flush there makes the changes it covered.
  int begin_flush();
  static int flush(int fd, uint64_t& covered, const std::atomic<uint64_t>& end);
  const std::atomic<uint64_t>& written_end() const { return written_; }
  void end_flush(uint64_t covered, int error);
  // Flushes and makes every waiting change now (a change made without
  // waiting, a checkpoint and close come after them).
  void settle_pending();

  // Writes a new snapshot holding every change so far and empties the
  // journal; compacts the store first. The store must not change meanwhile.
  // Waits for a checkpoint running on its own thread first.
  void checkpoint();

  // The automatic checkpoint: a change that takes the journal past its size
  // starts one on a thread of its own and returns. Under a short step on the
  // changes' thread it takes a view of the store (see SnapshotView) and the
  // journal's place; the thread writes the snapshot of that view as save
  // does while changes and searches go on; the next change, checkpoint or
  // close once it is done (or finish_checkpoint) starts a new journal with
  // the records written meanwhile. Whether one is running:
  bool checkpoint_running() const { return job_ != nullptr; }
  // Waits for a running one and finishes it (nothing when none runs).
  void wait_checkpoint();
  // Finishes a running one if its thread is done; whether none runs now.
  bool finish_checkpoint();
  // The last failure of an automatic checkpoint ("" after a success): also
  // written as a line; the journal goes on growing and it is tried again.
  const std::string& checkpoint_error() const { return checkpoint_error_; }
  // A checkpoint asked for (checkpointAsync): started as the automatic one,
  // its snapshot holding every change made so far, while none runs and no
  // change waits for a flush (after finish_checkpoint and settle_pending).
  // Its failure is the caller's to report: no line, and the automatic
  // checkpoint's next attempt stays where it was.
  struct Job;
  std::shared_ptr<const Job> start_requested_checkpoint();
  // The running checkpoint, requested or automatic (null when none runs).
  std::shared_ptr<const Job> running_checkpoint() const { return job_; }
  // On any thread: waits until the job's thread has ended; what failed ("":
  // nothing), and whether it was the snapshot's write.
  static std::string wait_written(const Job& job, bool& snapshot_failed);
  // For tests: runs before the thread writes the snapshot (to make it slow).
  std::function<void()> before_background_write;
  // Flushes, releases the lock; later changes throw.
  void close();
  // Whether path names the file of this store's snapshot.
  bool is_snapshot(const std::string& path) const;

private:
  DurableStore(std::string path, const DurableOptions& options);
  void lock_journal();
  // Replays the journal of size bytes whose header, as found, is header.
  void replay(uint64_t size, const char* header);
  // Appends one record, flushed as the setting asks (unless flush is false);
  // JournalError when that fails.
  void append(RecordKind kind, const std::vector<char>& payload, bool flush = true);
  // Takes the last record back (a change refused once written).
  void take_back();
  void maybe_checkpoint();
  uint64_t checkpoint_limit() const;
  std::shared_ptr<Job> start_checkpoint(bool requested = false);
  // On the checkpoint's thread, its snapshot in place: the new journal begun
  // with the records written meanwhile, copied until it has caught up with
  // the changes but for the last MiB, and flushed, so that the changes'
  // thread has little left to copy when it swaps the journals.
  static void begin_next_journal(Job& job);
  // Copies the records after the job's snapshot's into a new journal that
  // replaces this one: what a checkpoint holding every record before them leaves.
  void restart_journal(Job& job);
  void check_open() const;
  // The ids of the stored documents the filter selects, in stored order: what a remove by filter journals.
  std::vector<std::string> ids_matching(const Filter& filter) const;
  void append_later(RecordKind kind, const std::vector<char>& payload, Apply apply, Settle settle);
  // Every waiting change refused: its records cut off.
  void fail_pending(int error);
  struct Pending {
    uint64_t start, end, sequence;  // the record at [start, end), its sequence number
    Apply apply;
    Settle settle;
    size_t documents;  // an upsert's, for the capacity
  };
  void queue_later(RecordKind kind, const std::vector<char>& payload, Apply apply, Settle settle, size_t documents);
  // Makes one waiting change and settles it.
  void make(Pending& p);

  std::string path_, journal_path_;
  DurableOptions options_;
  std::shared_ptr<VectorStore> store_;
  int fd_ = -1;
  uint64_t end_ = 0;       // the journal's length
  uint64_t last_end_ = 0;  // its length before the last record
  uint64_t sequence_ = 0;  // the last sequence number given
  uint64_t snapshot_bytes_ = 0;
  bool broken_ = false;  // a record could not be taken back: the journal no longer says what memory holds
  std::deque<Pending> pending_;
  bool flushing_ = false;
  std::atomic<uint64_t> written_{0};  // end_, for a flush on another thread
  // Counts the journals this store has started: a flush begun on an earlier
  // one covers none of this one's records.
  uint64_t generation_ = 0, flush_generation_ = 0;
  std::shared_ptr<Job> job_;
  std::thread checkpointer_;
  std::string checkpoint_error_;
  uint64_t retry_at_ = 0;  // after a failed automatic checkpoint, the journal's length at which to try again
  // The shortest the journal was cut back to (a record taken back) since the
  // running checkpoint began: its thread's copy of the journal holds stale
  // bytes from there.
  uint64_t low_water_ = UINT64_MAX;
};

// The payload of an upsert record, and the documents read back from one: views of the payload.
std::vector<char> encode_upsert(const std::vector<PreparedDocument>& documents);
bool decode_upsert(const char* payload, size_t length, std::vector<DocumentView>& out);

}  // namespace hybridstore
