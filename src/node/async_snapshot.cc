/*
 * Moves a store's slow disk work off the JavaScript thread: saving, opening, syncing the journal
 * and waiting for a checkpoint. Each job is a Napi::AsyncWorker whose Execute runs on a pool
 * thread and touches only C++ members, and whose OnOK or OnError then runs on the JavaScript
 * thread and settles the Promise. A worker is made with new, queued once, and deletes itself after
 * its callback. Failures cross the threads as a message and a code, which Run fills in.
 * Checkpoints and flushes may take several rounds: the callback of one worker can queue the next.
 */
#include "node/async_snapshot.h"

#include <exception>
#include <new>
#include <utility>

#include "node/arguments.h"
#include "persist/journal.h"
#include "persist/snapshot.h"

namespace hybridstore {

namespace {

// Runs body, turning what it throws into the message and code the Promise
// rejects with; a snapshot's own refusal gets failed_code.
template <class F>
bool Run(F&& body, const char* failed_code, std::string& error, const char*& code) {
  // Set first because the last two handlers fill in only the message and rely on this code.
  code = args::code::INTERNAL;
  try {
    body();
    return true;
  } catch (const SnapshotError& e) {
    error = e.what();
    code = failed_code;
  } catch (const JournalLocked& e) {
    // Caught ahead of JournalError, so that a lock held elsewhere keeps its own code.
    error = e.what();
    code = args::code::LOCKED;
  } catch (const JournalError& e) {
    error = e.what();
    code = args::code::JOURNAL_FAILED;
  } catch (const std::bad_alloc&) {
    error = "Out of memory";
    code = error_name(MEMORY_ALLOCATION_FAILED);
  } catch (const std::exception& e) {
    error = std::string("Internal error: ") + e.what();
  } catch (...) {
    error = "Internal error";
  }
  return false;
}

// Runs a job without a result and resolves with undefined. keep_alive_ holds the JavaScript object
// until the worker is destroyed, so a settle callback that points into that object stays valid.
class SaveWorker : public Napi::AsyncWorker {
public:
  // Must run on the JavaScript thread, since it creates the Deferred and a persistent reference.
  SaveWorker(Napi::Env env, const char* name, std::function<void()> job, const char* failed_code,
             Napi::Object keep_alive, std::function<void(Napi::Env)> settle)
      : Napi::AsyncWorker(env, name), deferred_(Napi::Promise::Deferred::New(env)), job_(std::move(job)),
        failed_code_(failed_code), keep_alive_(Napi::Persistent(keep_alive)), settle_(std::move(settle)) {}

  Napi::Promise Promise() { return deferred_.Promise(); }

  void Execute() override {
    std::string error;
    // SetError is what makes the base class call OnError instead of OnOK. The string carries only
    // the message, so the code travels in code_.
    if (!Run(job_, failed_code_, error, code_)) SetError(error);
  }
  void OnOK() override {
    // Runs before the Promise settles, so the caller's busy flag is already down when JavaScript
    // sees the outcome.
    settle_(Env());
    deferred_.Resolve(Env().Undefined());
  }
  void OnError(const Napi::Error& e) override {
    settle_(Env());
    deferred_.Reject(args::NewError(Env(), args::ErrorType::Error, e.Message(), code_).Value());
  }

private:
  Napi::Promise::Deferred deferred_;
  std::function<void()> job_;
  const char* failed_code_;
  Napi::ObjectReference keep_alive_;
  std::function<void(Napi::Env)> settle_;
  const char* code_ = args::code::INTERNAL;
};

// One fdatasync of a durable store's journal: the group commit of every
// change whose record was written before it started.
class FlushWorker : public Napi::AsyncWorker {
public:
  FlushWorker(Napi::Env env, std::shared_ptr<DurableStore> durable, int fd)
      : Napi::AsyncWorker(env, "hybridstore.journalFlush"), durable_(std::move(durable)), fd_(fd) {}
  // The written end is read when the pool thread gets here, not when the worker was queued, so
  // records written in between can share this flush.
  void Execute() override { error_ = DurableStore::flush(fd_, covered_, durable_->written_end()); }
  void OnOK() override {
    // Called for a failed flush too: error_ tells the store how it went.
    durable_->end_flush(covered_, error_);
    // Records written while this flush ran may lie beyond covered_, so another round starts at
    // once if any still wait.
    if (durable_->flush_wanted()) StartJournalFlush(Env(), durable_);
  }

private:
  std::shared_ptr<DurableStore> durable_;
  int fd_;
  uint64_t covered_ = 0;
  int error_ = 0;
};

// Declared ahead because it and CheckpointWorker::OnOK call each other.
void StepCheckpoint(Napi::Env env, std::shared_ptr<DurableStore> durable, Napi::Promise::Deferred deferred,
                    Napi::Object keep_alive);

// Waits on the pool for a checkpoint's thread to end, then on the JavaScript
// thread swaps in its new journal (unless a change or close did) and settles
// the Promise; a running automatic checkpoint is waited for first, then the
// one asked for is started.
class CheckpointWorker : public Napi::AsyncWorker {
public:
  // ours is true when job was started for this very request, false when it was already running and
  // is only being waited for.
  CheckpointWorker(Napi::Env env, std::shared_ptr<DurableStore> durable, std::shared_ptr<const DurableStore::Job> job,
                   bool ours, Napi::Promise::Deferred deferred, Napi::Object keep_alive)
      : Napi::AsyncWorker(env, "hybridstore.checkpointAsync"), durable_(std::move(durable)), job_(std::move(job)),
        ours_(ours), deferred_(deferred), keep_alive_(Napi::Persistent(keep_alive)) {}

  // Blocks a pool thread until the job has ended. The failure comes back as text, empty on
  // success, and is judged in OnOK.
  void Execute() override { error_ = DurableStore::wait_written(*job_, snapshot_failed_); }
  void OnOK() override {
    Napi::Env env = Env();
    std::string error;
    const char* code = args::code::INTERNAL;
    // Done for either kind of job, before the next step: a failure to finish rejects the request
    // even when the job was another's.
    if (!Run([&] { durable_->finish_checkpoint(); }, args::code::SAVE_FAILED, error, code)) {
      deferred_.Reject(args::NewError(env, args::ErrorType::Error, error, code).Value());
    } else if (!ours_) {
      // The job waited for was not ours, so its own error_ is not reported here; the request goes
      // round again with the same Deferred.
      StepCheckpoint(env, durable_, deferred_, keep_alive_.Value());
    } else if (!error_.empty()) {
      deferred_.Reject(args::NewError(env, args::ErrorType::Error, error_,
                                      snapshot_failed_ ? args::code::SAVE_FAILED : args::code::INTERNAL)
                           .Value());
    } else {
      deferred_.Resolve(env.Undefined());
    }
  }

private:
  std::shared_ptr<DurableStore> durable_;
  std::shared_ptr<const DurableStore::Job> job_;
  bool ours_;
  Napi::Promise::Deferred deferred_;
  Napi::ObjectReference keep_alive_;
  std::string error_;
  bool snapshot_failed_ = false;
};

// Starts the checkpoint asked for, or waits for the one running.
void StepCheckpoint(Napi::Env env, std::shared_ptr<DurableStore> durable, Napi::Promise::Deferred deferred,
                    Napi::Object keep_alive) {
  std::shared_ptr<const DurableStore::Job> job;
  bool ours = false;
  std::string error;
  const char* code = args::code::INTERNAL;
  const bool ok = Run(
      [&] {
        // Checked in each round, because the event loop runs between rounds and JavaScript may
        // have closed the store meanwhile.
        if (durable->closed())
          throw JournalError("The durable store '" + durable->path() +
                             "' was closed before its checkpoint could begin: the journal holds every change");
        durable->finish_checkpoint();
        // Changes waiting for a flush are made first, so that the snapshot holds them.
        durable->settle_pending();
        // Looked up after finish_checkpoint, so that a checkpoint which has already ended is dealt
        // with before deciding whether to wait or start.
        job = durable->running_checkpoint();
        if (!job) {
          job = durable->start_requested_checkpoint();
          ours = true;
        }
      },
      args::code::SAVE_FAILED, error, code);
  if (!ok) {
    // Run gives the refusal above the code of any JournalError; the store's state tells a closed
    // store from a failed journal.
    if (durable->closed()) code = args::code::CLOSED;
    deferred.Reject(args::NewError(env, args::ErrorType::Error, error, code).Value());
    return;
  }
  (new CheckpointWorker(env, std::move(durable), std::move(job), ours, deferred, keep_alive))->Queue();
}

// Opens a store on the pool and wraps it on the JavaScript thread, since wrap_ creates a
// JavaScript object and Execute may not.
class OpenWorker : public Napi::AsyncWorker {
public:
  OpenWorker(Napi::Env env, std::function<std::shared_ptr<VectorStore>()> open,
             std::function<Napi::Value(Napi::Env, std::shared_ptr<VectorStore>)> wrap)
      : Napi::AsyncWorker(env, "hybridstore.openAsync"), deferred_(Napi::Promise::Deferred::New(env)),
        open_(std::move(open)), wrap_(std::move(wrap)) {}

  Napi::Promise Promise() { return deferred_.Promise(); }

  void Execute() override {
    std::string error;
    if (!Run([&] { store_ = open_(); }, args::code::OPEN_FAILED, error, code_)) SetError(error);
  }
  void OnOK() override {
    Napi::Env env = Env();
    Napi::Value wrapped = wrap_(env, std::move(store_));
    // The exception is taken off the environment and becomes the rejection itself, keeping its own
    // type and code.
    if (env.IsExceptionPending()) {
      deferred_.Reject(env.GetAndClearPendingException().Value());
      return;
    }
    deferred_.Resolve(wrapped);
  }
  void OnError(const Napi::Error& e) override {
    deferred_.Reject(args::NewError(Env(), args::ErrorType::Error, e.Message(), code_).Value());
  }

private:
  Napi::Promise::Deferred deferred_;
  std::function<std::shared_ptr<VectorStore>()> open_;
  std::function<Napi::Value(Napi::Env, std::shared_ptr<VectorStore>)> wrap_;
  std::shared_ptr<VectorStore> store_;
  const char* code_ = args::code::INTERNAL;
};

}  // namespace

Napi::Value StartAsyncSave(Napi::Env env, std::shared_ptr<const VectorStore> store, std::string path,
                           Napi::Object keep_alive, std::function<void(Napi::Env)> settle) {
  // The job shares ownership of the store, so the store outlives the write whatever becomes of its
  // wrapper.
  auto* worker = new SaveWorker(
      env, "hybridstore.saveAsync", [store = std::move(store), path = std::move(path)] { save_snapshot(*store, path); },
      args::code::SAVE_FAILED, keep_alive, std::move(settle));
  Napi::Promise promise = worker->Promise();
  worker->Queue();
  return promise;
}

// One Deferred serves all rounds of StepCheckpoint. It may already be rejected when this returns.
Napi::Value StartAsyncCheckpoint(Napi::Env env, std::shared_ptr<DurableStore> durable, Napi::Object keep_alive) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  StepCheckpoint(env, std::move(durable), deferred, keep_alive);
  return deferred.Promise();
}

void StartJournalFlush(Napi::Env env, std::shared_ptr<DurableStore> durable) {
  if (!durable->flush_wanted()) return;
  const int fd = durable->begin_flush();
  // A negative result is an error number with its sign turned: -5 ends the flush with error 5 and
  // nothing covered.
  if (fd < 0) {
    durable->end_flush(0, -fd);
    return;
  }
  (new FlushWorker(env, std::move(durable), fd))->Queue();
}

void ScheduleJournalFlush(Napi::Env env, std::shared_ptr<DurableStore> durable) {
  // One callback per turn is enough: three changes made in a row find flush_scheduled set after
  // the first and share its flush.
  if (!durable->flush_wanted() || durable->flush_scheduled) return;
  Napi::Value set_immediate;
  if (args::Get(env, env.Global(), "setImmediate", set_immediate) && set_immediate.IsFunction()) {
    Napi::Function start = Napi::Function::New(env, [durable](const Napi::CallbackInfo& info) {
      // Cleared before the flush starts, so that changes made from now on can schedule their own.
      durable->flush_scheduled = false;
      StartJournalFlush(info.Env(), durable);
    });
    napi_value argv[1] = {start};
    Napi::Value ignored;
    if (!env.IsExceptionPending() && args::Call(env, set_immediate, 1, argv, ignored)) {
      // Set only once setImmediate has taken the callback; set earlier, a failed call would block
      // later scheduling.
      durable->flush_scheduled = true;
      return;
    }
  }
  // No later turn could be had, so the exception is dropped and the flush starts now; otherwise
  // the waiting changes would stay unsettled.
  if (env.IsExceptionPending()) env.GetAndClearPendingException();
  StartJournalFlush(env, std::move(durable));
}

Napi::Value StartAsyncOpen(Napi::Env env, std::function<std::shared_ptr<VectorStore>()> open,
                           std::function<Napi::Value(Napi::Env, std::shared_ptr<VectorStore>)> wrap) {
  auto* worker = new OpenWorker(env, std::move(open), std::move(wrap));
  Napi::Promise promise = worker->Promise();
  worker->Queue();
  return promise;
}

}  // namespace hybridstore
