#include "node/async_search.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "base/thread_pool.h"
#include "base/wait.h"

namespace hybridstore {

namespace {

// Results made per call of the build function, and how long one turn of the
// event loop may spend making them, for all the searches of an environment.
constexpr size_t SLICE = 256;
constexpr std::chrono::microseconds TURN{1000};

using Clock = std::chrono::steady_clock;

}  // namespace

class SearchTask : public std::enable_shared_from_this<SearchTask> {
public:
  SearchWork work;
  BuildResults build;
  std::function<void(Napi::Env)> settled_fn;
  PendingSearches* owner = nullptr;
  // Weak: the queue holds the searches waiting in it, and goes with its
  // environment's data when the environment ends.
  std::weak_ptr<ResultQueue> queue;

  // Native side; native_done, error and tsfn are guarded by mutex.
  SearchHits hits;
  std::mutex mutex;
  std::condition_variable done;
  bool native_done = false;
  std::string error;
  // Two hold it: the native part, which releases it once it has reported that
  // it is done, and the JavaScript side, which releases it when the Promise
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
    try {
      work(hits);
    } catch (const std::bad_alloc&) {
      failure = "Out of memory";
    } catch (const std::exception& e) {
      failure = std::string("Internal error: ") + e.what();
    } catch (...) {
      failure = "Internal error";
    }
    std::lock_guard<std::mutex> lock(mutex);
    error = std::move(failure);
    native_done = true;
    done.notify_all();
    // An environment that has ended has closed the function (see finalize_tsfn).
    if (tsfn == nullptr) return;
    napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking);
    napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  }

  void wait_native() {
    std::unique_lock<std::mutex> lock(mutex);
    wait_until_ready(done, lock, [this] { return native_done; });
  }

  // Makes results until the deadline (at least one slice) or until all are
  // made, and then settles; true once settled.
  bool step(napi_env raw, Clock::time_point deadline, bool all) {
    Napi::Env env(raw);
    Napi::HandleScope scope(env);
    if (settled) return true;
    if (!error.empty()) return settle(env, Napi::Error::New(env, error).Value(), false);
    napi_value out = nullptr;
    if (array == nullptr) {
      if (napi_create_array(env, &out) != napi_ok || napi_create_reference(env, out, 1, &array) != napi_ok)
        return settle(env, Napi::Error::New(env, "Out of memory").Value(), false);
    } else if (napi_get_reference_value(env, array, &out) != napi_ok) {
      return settle(env, Napi::Error::New(env, "Out of memory").Value(), false);
    }
    const size_t count = hits.count();
    while (next < count) {
      const size_t to = std::min(count, next + SLICE);
      if (!build(env, hits, next, to, out)) {
        Napi::Value exception = env.IsExceptionPending() ? env.GetAndClearPendingException().Value()
                                                         : Napi::Error::New(env, "Out of memory").Value();
        return settle(env, exception, false);
      }
      next = to;
      if (!all && next < count && Clock::now() >= deadline) return false;
    }
    return settle(env, Napi::Value(env, out), true);
  }

  bool settle(Napi::Env env, Napi::Value outcome, bool resolve) {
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
    // What it found goes now, not when the last holder lets go.
    hits = SearchHits();
    if (owner != nullptr) {
      auto& tasks = owner->tasks_;
      tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [this](const auto& t) { return t.get() == this; }),
                  tasks.end());
      owner = nullptr;
    }
    if (auto q = queue.lock()) q->remove(this);
    std::lock_guard<std::mutex> lock(mutex);
    if (tsfn != nullptr) napi_release_threadsafe_function(tsfn, napi_tsfn_release);
    return true;
  }
};

void ResultQueue::add(napi_env env, std::shared_ptr<SearchTask> task) {
  if (task->settled) return;
  waiting_.push_back(std::move(task));
  // No turn to be had (the environment is ending): everything now.
  if (!schedule(env)) {
    Napi::Env e(env);
    if (e.IsExceptionPending()) e.GetAndClearPendingException();
    while (!waiting_.empty()) waiting_.front()->step(env, Clock::now(), true);
  }
}

void ResultQueue::remove(const SearchTask* task) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [task](const auto& t) { return t.get() == task; });
  if (it != waiting_.end()) waiting_.erase(it);
}

bool ResultQueue::schedule(napi_env raw) {
  if (scheduled_) return true;
  // The next turn (setImmediate), other callbacks running in between; a
  // thread-safe function's calls would run back to back.
  Napi::Env env(raw);
  Napi::HandleScope scope(env);
  Napi::Value set_immediate = env.Global().Get("setImmediate");
  if (env.IsExceptionPending() || !set_immediate.IsFunction()) return false;
  Napi::Function turn = Napi::Function::New(
      env, [queue = shared_from_this()](const Napi::CallbackInfo& info) { queue->turn(info.Env()); },
      "hybridstore.results");
  if (env.IsExceptionPending()) return false;
  set_immediate.As<Napi::Function>().Call({turn});
  if (env.IsExceptionPending()) return false;
  scheduled_ = true;
  return true;
}

void ResultQueue::turn(napi_env env) {
  scheduled_ = false;
  const Clock::time_point deadline = Clock::now() + TURN;
  while (!waiting_.empty()) {
    // Held: settling drops it from the queue.
    std::shared_ptr<SearchTask> task = waiting_.front();
    if (!task->step(env, deadline, false)) break;
    if (Clock::now() >= deadline) break;
  }
  if (!waiting_.empty() && !schedule(env)) {
    Napi::Env e(env);
    if (e.IsExceptionPending()) e.GetAndClearPendingException();
    while (!waiting_.empty()) waiting_.front()->step(env, Clock::now(), true);
  }
}

namespace {

// Owned by the thread-safe function: dropped once the host closes it.
struct Holder {
  std::shared_ptr<SearchTask> task;
};

void call_js(napi_env env, napi_value, void* context, void*) {
  if (env == nullptr) return;  // the environment is ending
  std::shared_ptr<SearchTask> task = static_cast<Holder*>(context)->task;
  if (auto queue = task->queue.lock()) queue->add(env, task);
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

Napi::Value PendingSearches::start(Napi::Env env, std::shared_ptr<ResultQueue> queue, SearchWork work,
                                   BuildResults build, std::function<void(Napi::Env)> settled,
                                   Napi::Object keep_alive) {
  auto task = std::make_shared<SearchTask>();
  task->work = std::move(work);
  task->build = std::move(build);
  task->settled_fn = std::move(settled);
  task->queue = queue;

  napi_value promise = nullptr;
  if (napi_create_promise(env, &task->deferred, &promise) != napi_ok) return env.Undefined();
  Napi::String name = Napi::String::New(env, "hybridstore.search");
  auto* holder = new Holder{task};
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, holder, finalize_tsfn, holder, call_js,
                                      &task->tsfn) != napi_ok) {
    delete holder;
    napi_reject_deferred(env, task->deferred, Napi::Error::New(env, "Cannot start the search").Value());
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
    task->step(env, Clock::now(), true);
  }
}

}  // namespace hybridstore
