#include "node/async_search.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "base/thread_pool.h"
#include "node/arguments.h"

namespace hybridstore {

namespace {

// Results made per call of the build function, and how long one turn of the
// event loop may spend making them.
constexpr size_t SLICE = 256;
constexpr std::chrono::microseconds TURN{1000};

}  // namespace

class SearchTask : public std::enable_shared_from_this<SearchTask> {
public:
  SearchWork work;
  BuildResults build;
  std::function<void(Napi::Env)> settled_fn;
  PendingSearches* owner = nullptr;

  // Native side; native_done, error and tsfn are guarded by mutex.
  SearchHits hits;
  std::mutex mutex;
  std::condition_variable done;
  bool native_done = false;
  std::string error;
  const char* error_code = args::code::INTERNAL;
  // Two hold it: the native part, which releases it once it has asked for the
  // first turn, and the JavaScript side, which releases it when the Promise
  // settles. Null once the host has closed it (the environment ended).
  napi_threadsafe_function tsfn = nullptr;

  // JavaScript side.
  napi_deferred deferred = nullptr;
  napi_ref keep_alive = nullptr;
  napi_ref array = nullptr;
  size_t next = 0;
  bool settled = false;

  // A helper of the pool (or the JavaScript thread, when the pool has none).
  void run_native() {
    std::string failure;
    const char* failure_code = args::code::INTERNAL;
    try {
      work(hits);
    } catch (const std::bad_alloc&) {
      failure = "Out of memory";
      failure_code = error_name(MEMORY_ALLOCATION_FAILED);
    } catch (const std::exception& e) {
      failure = std::string("Internal error: ") + e.what();
    } catch (...) {
      failure = "Internal error";
    }
    std::lock_guard<std::mutex> lock(mutex);
    error = std::move(failure);
    error_code = failure_code;
    native_done = true;
    done.notify_all();
    // An environment that has ended has closed the function (see finalize_tsfn).
    if (tsfn == nullptr) return;
    napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking);
    napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  }

  void wait_native() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return native_done; });
  }

  // One turn of the event loop: results for about TURN, or all of them.
  void step(napi_env raw, bool all) {
    Napi::Env env(raw);
    Napi::HandleScope scope(env);
    if (settled) return;
    if (!error.empty())
      return settle(env, args::NewError(env, args::ErrorType::Error, error, error_code).Value(), false);
    napi_value out = nullptr;
    if (array == nullptr) {
      if (napi_create_array(env, &out) != napi_ok || napi_create_reference(env, out, 1, &array) != napi_ok) return;
    } else if (napi_get_reference_value(env, array, &out) != napi_ok) {
      return;
    }
    const size_t count = hits.count();
    const auto start = std::chrono::steady_clock::now();
    while (next < count) {
      const size_t to = std::min(count, next + SLICE);
      if (!build(env, hits, next, to, out)) {
        Napi::Value exception = env.IsExceptionPending() ? env.GetAndClearPendingException().Value()
                                                         : args::NewError(env, args::ErrorType::Error, "Out of memory",
                                                                          error_name(MEMORY_ALLOCATION_FAILED))
                                                               .Value();
        return settle(env, exception, false);
      }
      next = to;
      if (!all && std::chrono::steady_clock::now() - start >= TURN) break;
    }
    if (next < count) {
      // The rest in a later turn (setImmediate), other callbacks running in
      // between; a thread-safe function's calls would run back to back.
      if (later(env)) return;
      env.GetAndClearPendingException();
      return step(raw, true);
    }
    settle(env, Napi::Value(env, out), true);
  }

  bool later(Napi::Env env) {
    Napi::Value set_immediate = env.Global().Get("setImmediate");
    if (env.IsExceptionPending() || !set_immediate.IsFunction()) return false;
    Napi::Function again = Napi::Function::New(
        env, [task = shared_from_this()](const Napi::CallbackInfo& info) { task->step(info.Env(), false); },
        "hybridstore.results");
    if (env.IsExceptionPending()) return false;
    set_immediate.As<Napi::Function>().Call({again});
    return !env.IsExceptionPending();
  }

  void settle(Napi::Env env, Napi::Value outcome, bool resolve) {
    settled = true;
    if (settled_fn) settled_fn(env);
    if (resolve)
      napi_resolve_deferred(env, deferred, outcome);
    else
      napi_reject_deferred(env, deferred, outcome);
    deferred = nullptr;
    for (napi_ref* r : {&keep_alive, &array}) {
      if (*r != nullptr) napi_delete_reference(env, *r);
      *r = nullptr;
    }
    if (owner != nullptr) {
      auto& tasks = owner->tasks_;
      tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [this](const auto& t) { return t.get() == this; }),
                  tasks.end());
      owner = nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (tsfn != nullptr) napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  }
};

namespace {

// Owned by the thread-safe function: dropped once the host closes it.
struct Holder {
  std::shared_ptr<SearchTask> task;
};

void call_js(napi_env env, napi_value, void* context, void*) {
  if (env == nullptr) return;  // the environment is ending
  std::shared_ptr<SearchTask> task = static_cast<Holder*>(context)->task;
  task->step(env, false);
}

void finalize_tsfn(napi_env, void* data, void*) {
  Holder* holder = static_cast<Holder*>(data);
  {
    std::lock_guard<std::mutex> lock(holder->task->mutex);
    holder->task->tsfn = nullptr;
  }
  delete holder;
}

}  // namespace

Napi::Value PendingSearches::start(Napi::Env env, SearchWork work, BuildResults build,
                                   std::function<void(Napi::Env)> settled, Napi::Object keep_alive) {
  auto task = std::make_shared<SearchTask>();
  task->work = std::move(work);
  task->build = std::move(build);
  task->settled_fn = std::move(settled);

  napi_value promise = nullptr;
  if (napi_create_promise(env, &task->deferred, &promise) != napi_ok) return env.Undefined();
  Napi::String name = Napi::String::New(env, "hybridstore.search");
  auto* holder = new Holder{task};
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, holder, finalize_tsfn, holder, call_js,
                                      &task->tsfn) != napi_ok) {
    delete holder;
    napi_reject_deferred(
        env, task->deferred,
        args::NewError(env, args::ErrorType::Error, "Cannot start the search", args::code::INTERNAL).Value());
    return Napi::Value(env, promise);
  }
  napi_acquire_threadsafe_function(task->tsfn);  // the native part's hold
  napi_create_reference(env, keep_alive, 1, &task->keep_alive);
  task->owner = this;
  tasks_.push_back(task);
  bool detached = false;
  try {
    detached = run_detached([task] { task->run_native(); });
  } catch (const std::exception&) {
    detached = false;  // no memory to queue it: run it here
  }
  // Without a helper the search runs here; the Promise still settles later.
  if (!detached) task->run_native();
  return Napi::Value(env, promise);
}

void PendingSearches::settle_all(Napi::Env env) {
  const std::vector<std::shared_ptr<SearchTask>> tasks = tasks_;
  for (const std::shared_ptr<SearchTask>& task : tasks) {
    task->wait_native();
    task->step(env, true);
  }
}

}  // namespace hybridstore
