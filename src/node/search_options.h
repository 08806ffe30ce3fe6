// The arguments after a search's query and k: the options object
// { normalize, filter, candidates, terms, embedding } with the filter as a native tree, and the
// shorter forms each search accepts in its place.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <napi.h>

#include "search/filter.h"

namespace hybridstore {

// What the options object of a search said.
struct SearchOptions {
  bool normalize = true;
  bool has_filter = false;
  Filter filter;
  size_t candidates = 0;  // 0: not given
  bool terms = false;     // each result also lists the query terms it holds
  bool embedding = true;  // false: results' metadata_json without the "embedding" member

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
  OPTION_EMBEDDING = 16
};

// Reads the options object of `method`, which accepts the `allowed` keys;
// undefined is no options, and so is an option whose value is undefined.
bool ReadOptions(Napi::Env env, Napi::Value value, const char* method, unsigned allowed, SearchOptions& out);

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
