// The Promise forms of the searches: the search runs on a helper of the
// module's thread pool, and its result objects are made on the JavaScript
// thread a slice at a time: about a millisecond of them per turn of the event
// loop for all the searches of an environment together, however many are in
// flight.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <napi.h>

#include "search/batch_search.h"
#include "search/matched_terms.h"
#include "search/search.h"

namespace hybridstore {

// What a search found, as its synchronous method returns it.
struct SearchHits {
  enum class Kind { Vector, Scored, Batch };
  Kind kind = Kind::Vector;
  VectorHits vector;
  ScoredHits scored;
  BatchHits batch;
  bool with_terms = false;
  bool with_embedding = true;  // false: results' metadata_json without the "embedding" member
  MatchedTerms terms;          // per result of vector or scored, when with_terms
  bool with_places = false;    // explain: each result says where it stood on each side
  std::vector<SidePlaces> places;

  // The results to make: hits, or queries for a batch.
  size_t count() const {
    return kind == Kind::Vector ? vector.size() : kind == Kind::Scored ? scored.size() : batch.size();
  }
};

// The native part of a search: fills the hits. Runs on any thread and
// touches nothing of JavaScript.
using SearchWork = std::function<void(SearchHits&)>;
// Makes results [from, to) of the hits and appends them to the array `into`;
// false with an exception pending.
using BuildResults = std::function<bool(Napi::Env, const SearchHits&, size_t from, size_t to, napi_value into)>;

class SearchTask;

// The Promise searches of one environment whose native part has finished, in
// the order it finished: each turn of the event loop makes results for about
// a millisecond, for the first of them until it settles, then the next, so
// that one search at a time has a half-made result array.
class ResultQueue : public std::enable_shared_from_this<ResultQueue> {
public:
  ResultQueue() = default;
  ResultQueue(const ResultQueue&) = delete;
  ResultQueue& operator=(const ResultQueue&) = delete;

  // A search whose native part has finished (settled ones are left out), and
  // one that has settled.
  void add(napi_env env, std::shared_ptr<SearchTask> task);
  void remove(const SearchTask* task);

private:
  // Makes sure a turn is coming (setImmediate); false if none could be asked for.
  bool schedule(napi_env env);
  // One turn: results until the budget is spent or no search is waiting.
  void turn(napi_env env);

  std::deque<std::shared_ptr<SearchTask>> waiting_;  // the first is the one being made
  bool scheduled_ = false;
};

// The Promise searches of one store that have not settled yet.
class PendingSearches {
public:
  PendingSearches() = default;
  PendingSearches(const PendingSearches&) = delete;
  PendingSearches& operator=(const PendingSearches&) = delete;

  // Starts work on the pool and returns the Promise of its results, which
  // the environment's queue makes. build makes them; settled runs on the
  // JavaScript thread just before the Promise settles; keep_alive is held
  // until then.
  Napi::Value start(Napi::Env env, std::shared_ptr<ResultQueue> queue, SearchWork work, BuildResults build,
                    std::function<void(Napi::Env)> settled, Napi::Object keep_alive);

  // Waits for the native part of every search in flight and settles them
  // all, in the order they started, their results made from the store as it
  // is now. A change to the store after this meets no search running and is
  // seen by none of them.
  void settle_all(Napi::Env env);

  bool empty() const { return tasks_.empty(); }

private:
  friend class SearchTask;
  std::vector<std::shared_ptr<SearchTask>> tasks_;
};

}  // namespace hybridstore
