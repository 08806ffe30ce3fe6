// The arguments after a search's query and k: the options object
// { normalize, filter, candidates, terms, embedding, fusion, explain, minScore, offset, mmr, groupBy,
// perGroup } with the
// filter as a native tree, and the shorter forms each search accepts in its place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <napi.h>

#include "search/filter.h"
#include "search/search.h"

namespace hybridstore {

// What the options object of a search said.
struct SearchOptions {
  bool normalize = true;
  bool has_filter = false;
  Filter filter;
  size_t candidates = 0;  // 0: not given
  bool terms = false;     // each result also lists the query terms it holds
  bool embedding = true;  // false: results' metadata_json without the "embedding" member
  Fusion fusion;
  bool explain = false;  // each hybrid result also says where it stood on each side
  size_t offset = 0;     // the results after the first `offset`
  // minScore: a number bounds the search's own scores (a hybrid search's
  // fused ones); an object bounds a hybrid search's sides and fused scores.
  static constexpr double NO_MINIMUM = -std::numeric_limits<double>::infinity();
  double min_score = NO_MINIMUM;
  double min_vector = NO_MINIMUM;
  double min_keyword = NO_MINIMUM;
  double min_fused = NO_MINIMUM;

  // Maximal marginal relevance: depth(k) picks among the search's first
  // max(depth(k), mmr_candidates) results, then the offset.
  bool mmr = false;
  double mmr_lambda = 0.5;
  size_t mmr_candidates = 20;

  // Grouping: k groups (after `offset` ones) by this metadata field, each with its best per_group documents.
  bool grouped = false;
  std::string group_by;
  size_t per_group = 1;
  bool per_group_given = false;

  // k results after `offset` ones: how many the search must rank.
  size_t depth(size_t k) const { return k + std::min(offset, SIZE_MAX - k); }
  // How many the search ranks for them: MMR's pool when asked.
  size_t ranked(size_t k) const { return mmr ? std::max(depth(k), mmr_candidates) : depth(k); }
  // A vector search's bound: the number, or the object's `vector`.
  double vector_minimum() const { return std::max(min_score, min_vector); }
  // The hybrid search these options ask for, k results after offset ones.
  HybridRequest hybrid(double vector_weight, double keyword_weight, size_t k) const;

  // The filter to restrict the search to, or null for none.
  const Filter* restriction() const { return has_filter ? &filter : nullptr; }
  // The query as the search scores it: scaled to unit length unless normalize is false.
  void prepare(std::vector<float>& query) const;
};

namespace args {

enum OptionKey : unsigned {
  OPTION_NORMALIZE = 1,
  OPTION_FILTER = 2,
  OPTION_CANDIDATES = 4,
  OPTION_TERMS = 8,
  OPTION_EMBEDDING = 16,
  OPTION_FUSION = 32,
  OPTION_EXPLAIN = 64,
  OPTION_MIN_SCORE = 128,
  OPTION_OFFSET = 256,
  // minScore may be an object of the hybrid search's bounds.
  OPTION_SIDE_MINIMUMS = 512,
  OPTION_MMR = 1024,
  OPTION_GROUP_BY = 2048,
  OPTION_PER_GROUP = 4096
};

// Reads the options object of `method`, which accepts the `allowed` keys;
// undefined is no options, and so is an option whose value is undefined.
bool ReadOptions(Napi::Env env, Napi::Value value, const char* method, unsigned allowed, SearchOptions& out);

// A filter object as a native tree; `name` names it in errors ("options.filter").
bool ReadFilterObject(Napi::Env env, Napi::Value value, const char* name, Filter& out);

// candidates, when given, must be at least k.
bool CheckCandidates(Napi::Env env, const SearchOptions& options, size_t k);

// searchVector(query, k, normalize | options?): the third argument.
bool ReadVectorSearchOptions(Napi::Env env, Napi::Value value, SearchOptions& out);

// search(query, k, text?, options?): the third may also be the normalize flag
// or, with no text, the options. An empty text is no text.
bool ReadSearchArguments(const Napi::CallbackInfo& info, std::string& text, SearchOptions& out);

// searchBM25(query, k?, options?) or searchBM25(query, options): has_k tells
// whether k was given.
bool ReadKeywordSearchArguments(const Napi::CallbackInfo& info, size_t& k, bool& has_k, SearchOptions& out);

// searchHybrid(query, text, k, vectorWeight?, keywordWeight?, options?): the
// weights, then the options, which may come in place of either weight.
bool ReadHybridSearchArguments(const Napi::CallbackInfo& info, double& vector_weight, double& keyword_weight,
                               SearchOptions& out);

}  // namespace args

}  // namespace hybridstore
