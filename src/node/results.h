// Search results as JavaScript objects { score, id, text, metadata_json }, and metadata parsed
// from metadata_json when first read.
//
// A stored document's bytes never change, so the store's memory regions are handed
// to V8 once as external one-byte strings (node_api_create_external_string_latin1,
// looked up at run time), and each result's ASCII strings are cut from them by
// String.prototype.substring in one JavaScript call per search: V8 then
// shares the bytes instead of copying them, and no Node-API call is made per
// result. Strings with other bytes are made by copying, and so is everything
// where the host lacks external strings. The region strings, and every string
// cut from them, keep the store alive until they are collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <napi.h>

#include "store/vector_store.h"

namespace hybridstore {

struct StoreHold;

// Which results to make and where: [from, to) of a search's results,
// appended to `into` (a JavaScript array) or to a new array when it is null;
// with `terms`, each result also gets the query terms it holds ("terms").
struct ResultSlice {
  size_t from = 0;
  size_t to = SIZE_MAX;
  napi_value into = nullptr;
  const MatchedTerms* terms = nullptr;  // indexed like the whole results
  bool with_embedding = true;           // false: metadata_json without the "embedding" member
  // With places, each result also gets `vector` and `keyword`: { rank, score }
  // where it was among that side's candidates, else null.
  const std::vector<SidePlaces>* places = nullptr;  // indexed like the whole results
};

class ResultFactory {
public:
  // The function that builds a search's result array: make it once per
  // environment and pass it to the calls below. Undefined, with the exception
  // pending, when it cannot be made.
  static Napi::Value compile_builder(Napi::Env env);

  // store must be finalized when results are made.
  ResultFactory(napi_env env, std::shared_ptr<const VectorStore> store);
  ~ResultFactory();
  ResultFactory(const ResultFactory&) = delete;
  ResultFactory& operator=(const ResultFactory&) = delete;

  Napi::Value vector_results(Napi::Env env, Napi::Function build, const std::vector<std::pair<float, size_t>>& results,
                             const ResultSlice& slice = ResultSlice());
  Napi::Value scored_results(Napi::Env env, Napi::Function build, const std::vector<std::pair<size_t, double>>& results,
                             const ResultSlice& slice = ResultSlice());

private:
  struct Region {
    const char* begin;
    const char* end;
  };

  template <class Pairs, class ScoreOf, class SlotOf>
  Napi::Value make(Napi::Env env, Napi::Function build, const Pairs& pairs, const ResultSlice& slice, ScoreOf score_of,
                   SlotOf slot_of);
  // The slice's terms as the build function takes them: the terms, and per
  // result the offsets of its term indices.
  bool term_arguments(napi_env env, const MatchedTerms& terms, size_t from, size_t to, napi_value argv[3]);
  // Gives results [start, start + to - from) of out their places.
  bool add_places(napi_env env, napi_value out, uint32_t start, const std::vector<SidePlaces>& places, size_t from,
                  size_t to);
  // Makes the region strings once; false where the host cannot.
  bool ensure_regions(napi_env env);
  bool is_ascii(std::string_view bytes, size_t slot, int field);

  napi_env env_;
  std::shared_ptr<const VectorStore> store_;
  bool regions_tried_ = false;
  uint64_t regions_generation_ = 0;  // the store's byte generation they were taken at
  size_t regions_slots_ = 0;
  std::vector<Region> regions_;        // sorted by address
  napi_ref region_strings_ = nullptr;  // a JavaScript array, in the order of regions_
  napi_ref add_places_ = nullptr;      // the function add_places calls, made on first use
  // Per slot, two bits per field (known, ASCII), filled as results are made.
  std::vector<uint8_t> ascii_;
};

}  // namespace hybridstore
