/*
 * Runs a directory load on its own thread and reports to the JavaScript thread, which calls
 * onProgress and settles a Promise. StartAsyncLoad creates the Promise, a thread-safe function and
 * an environment cleanup hook, in that order, before the thread starts. From then on run() posts
 * PROGRESS and DONE, which call_js hands to deliver() and finish() on the JavaScript thread. The
 * mutex guards what both threads touch while the load runs. If the environment ends first, the
 * hook asks the load to stop and waits for its thread.
 */
#include "node/async_load.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "base/wait.h"
#include "node/arguments.h"

namespace hybridstore {

namespace {

// Counts go over as doubles, exact up to 2^53, where a 32-bit integer would wrap.
bool SetNumber(napi_env env, napi_value object, const char* name, size_t value) {
  napi_value v = nullptr;
  return napi_create_double(env, static_cast<double>(value), &v) == napi_ok &&
         args::Set(Napi::Env(env), object, name, v);
}

bool SetString(napi_env env, napi_value object, const char* name, const std::string& value) {
  napi_value v = nullptr;
  return napi_create_string_utf8(env, value.data(), value.size(), &v) == napi_ok &&
         args::Set(Napi::Env(env), object, name, v);
}

// What the load thread asks of the JavaScript thread.
enum Call : intptr_t { PROGRESS = 1, DONE = 2 };

// Thrown through the loader's progress calls to stop a load nobody waits for.
struct Abandoned : std::exception {
  const char* what() const noexcept override { return "the environment ended"; }
};

// The state of one load, held by shared_ptr from the thread's lambda, the Holder and the Cleanup,
// so whichever finishes last frees it. Node-API values and references are touched on the
// JavaScript thread only.
class AsyncLoad {
public:
  // Loader side.
  std::shared_ptr<VectorStore> store;
  std::string directory;
  LoadMode mode = LoadMode::Adaptive;
  LoadReport report;
  std::string error;  // set when the load failed
  const char* error_code = args::code::LOAD_FAILED;
  bool ok = false;

  // Shared; guarded by mutex.
  std::mutex mutex;
  napi_threadsafe_function tsfn = nullptr;  // null once the host has closed it
  LoadProgress latest;
  // True while a PROGRESS call waits in the queue, so at most one does. If the loader reports 3, 4
  // and 5 files before JavaScript gets to run, onProgress is called once, with 5.
  bool progress_queued = false;
  bool thread_done = false;
  std::condition_variable thread_ended;

  // Set when the environment ends first: the load stops at its next progress call.
  std::atomic<bool> abandoned{false};

  // JavaScript side.
  napi_deferred deferred = nullptr;
  napi_ref on_progress = nullptr;
  // A strong reference that keeps the caller's object from being collected until the Promise is
  // settled.
  napi_ref keep_alive = nullptr;
  napi_ref progress_error = nullptr;
  // Called on the JavaScript thread when the load is over, failed or not, before the Promise is
  // settled.
  std::function<void(Napi::Env)> settle;
  LoadProgress delivered;
  bool delivered_any = false;

  // Loader thread: asks for a call on the JavaScript thread, unless the host has closed the way there.
  void post(Call call) {
    std::lock_guard<std::mutex> lock(mutex);
    if (tsfn == nullptr) return;
    if (call == PROGRESS) {
      if (progress_queued) return;
      progress_queued = true;
    }
    // The call code travels as the pointer value itself, so nothing is allocated or freed. The
    // queue has no size limit and the call does not block, so the load thread never waits here for
    // JavaScript.
    napi_call_threadsafe_function(tsfn, reinterpret_cast<void*>(call), napi_tsfn_nonblocking);
  }

  // Writes ok, error, error_code and report without the mutex: finish() reads them only after DONE
  // has come through the queue. Every exception ends here as an error text and code, since one
  // leaving a thread's function would end the process.
  void run() {
    try {
      ok = VectorStoreLoader::load(
          store.get(), directory, mode, &report,
          [this](const LoadProgress& p) {
            if (abandoned.load()) throw Abandoned();
            {
              std::lock_guard<std::mutex> lock(mutex);
              latest = p;
            }
            post(PROGRESS);
          },
          &error);
    } catch (const LoadFailed& e) {
      // error_code keeps its default here, LOAD_FAILED, as it does when load returns false with
      // its reason in error.
      ok = false;
      error = e.what();
    } catch (const std::bad_alloc&) {
      ok = false;
      error = "Out of memory";
      error_code = error_name(MEMORY_ALLOCATION_FAILED);
    } catch (const std::exception& e) {
      ok = false;
      error = std::string("Internal error: ") + e.what();
      error_code = args::code::INTERNAL;
    } catch (...) {
      ok = false;
      error = "Internal error";
      error_code = args::code::INTERNAL;
    }
    post(DONE);
    // Held across the null check and the release, because finalize_tsfn takes the same mutex to
    // clear tsfn. The release gives up the thread's one claim on the function; calls already
    // queued, DONE among them, still run first.
    std::lock_guard<std::mutex> lock(mutex);
    if (tsfn != nullptr) napi_release_threadsafe_function(tsfn, napi_tsfn_release);
    thread_done = true;
    thread_ended.notify_all();
  }

  // JavaScript thread, as its environment ends: no thread of the load may
  // outlive it, since the process may be exiting and tearing down what the
  // load uses.
  void stop_and_wait() {
    // A load that makes no further progress call runs to its end, and the wait lasts as long.
    abandoned.store(true);
    std::unique_lock<std::mutex> lock(mutex);
    wait_until_ready(thread_ended, lock, [this] { return thread_done; });
  }

  // JavaScript thread: calls onProgress; a throw is kept for the Promise.
  void deliver(napi_env env, const LoadProgress& p) {
    if (on_progress == nullptr || progress_error != nullptr) return;
    // Completion is told once, whatever else was queued.
    if (delivered_any && delivered.files_done == delivered.files) return;
    Napi::HandleScope scope(env);
    napi_value fn = nullptr;
    napi_get_reference_value(env, on_progress, &fn);
    if (fn == nullptr) return;
    napi_value arg = nullptr;
    if (napi_create_object(env, &arg) != napi_ok || !SetNumber(env, arg, "files", p.files) ||
        !SetNumber(env, arg, "filesDone", p.files_done) || !SetNumber(env, arg, "documents", p.documents)) {
      return;
    }
    napi_value argv[1] = {arg};
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_value ignored = nullptr;
    if (napi_call_function(env, undefined, fn, 1, argv, &ignored) != napi_ok) {
      napi_value exception = nullptr;
      // The exception is cleared so that none stays pending for the Node-API calls that follow.
      if (napi_get_and_clear_last_exception(env, &exception) == napi_ok && exception != nullptr) {
        napi_create_reference(env, exception, 1, &progress_error);
      }
    }
    delivered = p;
    delivered_any = true;
  }

  void finish(napi_env env) {
    Napi::Env e(env);
    Napi::HandleScope scope(e);
    // Comes first, since the hook must not find a load that is already settled.
    remove_cleanup(env);
    if (settle) settle(e);
    if (ok) {
      // The last progress is the whole load's, whatever the loader's last word was.
      const LoadProgress last{report.files, report.files, report.documents};
      // If the last call told 9 of 10 files, this adds one with 10 of 10. A load of no files still
      // gets one call, with zeros.
      if (!delivered_any || delivered.files != last.files || delivered.files_done != last.files_done ||
          delivered.documents != last.documents) {
        deliver(env, last);
      }
    }
    napi_value outcome = nullptr;
    bool resolve = false;
    if (!ok) {
      outcome = args::NewError(e, args::ErrorType::Error, error, error_code).Value();
    } else if (progress_error != nullptr) {
      // An error from onProgress rejects the Promise only when the load succeeded; a failed load
      // reports its own error.
      napi_get_reference_value(env, progress_error, &outcome);
    } else {
      outcome = LoadReportObject(e, report);
      resolve = true;
    }
    if (resolve)
      napi_resolve_deferred(env, deferred, outcome);
    else
      napi_reject_deferred(env, deferred, outcome);
    // A null deferred marks the load as settled, and call_js then ignores whatever else arrives.
    deferred = nullptr;
    release_refs(env);
  }

  // The environment's cleanup hook, registered while the load thread runs.
  struct Cleanup {
    std::shared_ptr<AsyncLoad> load;
  };
  // Points to an object that in turn owns this load, a cycle that remove_cleanup or on_env_end
  // breaks by deleting it.
  Cleanup* cleanup = nullptr;

  static void on_env_end(void* arg) {
    Cleanup* c = static_cast<Cleanup*>(arg);
    c->load->cleanup = nullptr;
    c->load->stop_and_wait();
    delete c;
  }

  void remove_cleanup(napi_env env) {
    if (cleanup == nullptr) return;
    napi_remove_env_cleanup_hook(env, &AsyncLoad::on_env_end, cleanup);
    delete cleanup;
    cleanup = nullptr;
  }

  void release_refs(napi_env env) {
    for (napi_ref* r : {&on_progress, &keep_alive, &progress_error}) {
      if (*r != nullptr) napi_delete_reference(env, *r);
      *r = nullptr;
    }
  }
};

// Owned by the thread-safe function: dropped once the host closes it.
struct Holder {
  std::shared_ptr<AsyncLoad> load;
};

void call_js(napi_env env, napi_value, void* context, void* data) {
  if (env == nullptr) return;  // the environment is ending
  AsyncLoad& load = *static_cast<Holder*>(context)->load;
  if (reinterpret_cast<intptr_t>(data) == PROGRESS) {
    LoadProgress p;
    {
      std::lock_guard<std::mutex> lock(load.mutex);
      // Copied and the flag cleared under one lock, so a later report queues a new call.
      // onProgress then runs without the lock, or a slow callback would hold up the loader.
      p = load.latest;
      load.progress_queued = false;
    }
    if (load.deferred != nullptr) load.deliver(env, p);
  } else if (load.deferred != nullptr) {
    load.finish(env);
  }
}

void finalize_tsfn(napi_env, void* data, void*) {
  Holder* holder = static_cast<Holder*>(data);
  {
    // The lock ends before the holder is deleted, which may free the load and this mutex with it.
    std::lock_guard<std::mutex> lock(holder->load->mutex);
    holder->load->tsfn = nullptr;
  }
  delete holder;
}

}  // namespace

// Gives undefined if any step fails, not a half-filled object.
Napi::Value LoadReportObject(Napi::Env env, const LoadReport& report) {
  napi_value out = nullptr, errors = nullptr;
  if (napi_create_object(env, &out) != napi_ok || !SetNumber(env, out, "files", report.files) ||
      !SetNumber(env, out, "documents", report.documents) ||
      !SetNumber(env, out, "filesReadByReader", report.files_read_by_reader) ||
      !SetNumber(env, out, "filesReadByParsers", report.files_read_by_parsers) ||
      napi_create_array_with_length(env, report.errors.size(), &errors) != napi_ok) {
    return env.Undefined();
  }
  for (size_t i = 0; i < report.errors.size(); ++i) {
    // A scope for each entry keeps a long error list from piling up handles.
    Napi::HandleScope scope(env);
    napi_value error = nullptr;
    if (napi_create_object(env, &error) != napi_ok || !SetString(env, error, "path", report.errors[i].path) ||
        !SetString(env, error, "message", report.errors[i].message) ||
        napi_set_element(env, errors, static_cast<uint32_t>(i), error) != napi_ok) {
      return env.Undefined();
    }
  }
  if (!args::Set(env, out, "errors", errors)) return env.Undefined();
  return Napi::Value(env, out);
}

Napi::Value StartAsyncLoad(Napi::Env env, std::shared_ptr<VectorStore> store, std::string directory, LoadMode mode,
                           Napi::Value on_progress, Napi::Object keep_alive, std::function<void(Napi::Env)> settle) {
  auto load = std::make_shared<AsyncLoad>();
  load->store = std::move(store);
  load->directory = std::move(directory);
  load->mode = mode;
  load->settle = std::move(settle);

  napi_value promise = nullptr;
  if (napi_create_promise(env, &load->deferred, &promise) != napi_ok) return env.Undefined();
  auto reject = [&](const std::string& message) {
    if (load->settle) load->settle(env);
    // Cleared so that it cannot run twice and what it captured is let go.
    load->settle = nullptr;
    napi_reject_deferred(env, load->deferred,
                         args::NewError(env, args::ErrorType::Error, message, args::code::LOAD_FAILED).Value());
    load->deferred = nullptr;
    load->release_refs(env);
    return Napi::Value(env, promise);
  };
  if (on_progress.IsFunction()) napi_create_reference(env, on_progress, 1, &load->on_progress);
  napi_create_reference(env, keep_alive, 1, &load->keep_alive);

  Napi::String name = Napi::String::New(env, "hybridstore.loadDirAsync");
  auto* holder = new Holder{load};
  napi_threadsafe_function tsfn = nullptr;
  // The queue size 0 means no limit, and the 1 counts the load thread, which releases it in run().
  // The holder is passed twice: to finalize_tsfn as its data and to call_js as its context.
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, holder, finalize_tsfn, holder, call_js,
                                      &tsfn) != napi_ok) {
    // Without a function the finalizer never runs, so the holder is deleted by hand. When the
    // thread fails to start below, the abort leads to the finalizer, which deletes it.
    delete holder;
    return reject("Cannot start the load: no thread-safe function");
  }
  // Set before the thread exists, so no lock is needed.
  load->tsfn = tsfn;
  load->cleanup = new AsyncLoad::Cleanup{load};
  if (napi_add_env_cleanup_hook(env, &AsyncLoad::on_env_end, load->cleanup) != napi_ok) {
    delete load->cleanup;
    load->cleanup = nullptr;
  }
  try {
    std::thread([load] { load->run(); }).detach();
  } catch (const std::exception& e) {
    load->remove_cleanup(env);
    napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
    return reject(std::string("Cannot start the load thread: ") + e.what());
  }
  return Napi::Value(env, promise);
}

}  // namespace hybridstore
