#include "node/results.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "node/arguments.h"

namespace hybridstore {

namespace {

using CreateExternalLatin1 = napi_status (*)(napi_env, char*, size_t, node_api_basic_finalize, void*, napi_value*,
                                             bool*);

CreateExternalLatin1 create_external_latin1() {
  static const CreateExternalLatin1 fn =
      reinterpret_cast<CreateExternalLatin1>(dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
  return fn;
}

bool all_ascii(std::string_view bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= p[i];
  return (high & 0x8080808080808080ull) == 0;
}

// A string's span: its region, start and end; a span whose region is COPIED
// is a copied string, and its start indexes the copies. A result's span
// holds its id's, text's and metadata's in that order, the metadata as two
// pieces, the second often EMPTY: a span whose region is EMPTY is "".
constexpr uint32_t COPIED = 0xFFFFFFFFu;
constexpr uint32_t EMPTY = 0xFFFFFFFEu;
constexpr size_t FIELD_WORDS = 3;
constexpr size_t SPAN_WORDS = 4 * FIELD_WORDS;

// The result builder, made once per environment by the function it returns
// with the constants above, so that they are written down once.
// It appends to `out` when given one; with `terms`, each result also gets
// terms[indices[t]] for t from offsets[i] to offsets[i + 1].
// Results are of one class whose prototype parses `metadata` from metadata_json when first read
// and keeps it on the result (not enumerable, as the getter it stands for): a search that never
// reads it pays nothing for it.
const char* const BUILD_SOURCE = R"((function (COPIED, EMPTY, FIELD_WORDS, SPAN_WORDS) {
  'use strict';
  const keep = (result, value) =>
    Object.defineProperty(result, 'metadata', { value, writable: true, configurable: true, enumerable: false });
  class SearchResult {
    constructor(score, id, text, metadata_json) {
      this.score = score;
      this.id = id;
      this.text = text;
      this.metadata_json = metadata_json;
    }
    get metadata() {
      const value = JSON.parse(this.metadata_json);
      keep(this, value);
      return value;
    }
    set metadata(value) {
      keep(this, value);
    }
  }
  return function (scores, spans, regions, copies, out, terms, offsets, indices) {
    const piece = (j) => {
      const r = spans[j];
      return r === COPIED ? copies[spans[j + 1]] : regions[r].substring(spans[j + 1], spans[j + 2]);
    };
    if (out === undefined) out = [];
    for (let i = 0, j = 0; i < scores.length; i++, j += SPAN_WORDS) {
      const m = j + 2 * FIELD_WORDS;
      const id = piece(j), text = piece(j + FIELD_WORDS);
      const metadata_json = spans[m + FIELD_WORDS] === EMPTY ? piece(m) : piece(m) + piece(m + FIELD_WORDS);
      const result = new SearchResult(scores[i], id, text, metadata_json);
      if (terms !== undefined) {
        const held = [];
        for (let t = offsets[i]; t < offsets[i + 1]; t++) held.push(terms[indices[t]]);
        result.terms = held;
      }
      out.push(result);
    }
    return out;
  };
}))";

// Sets each result's `vector` and `keyword` from four numbers a result (rank,
// score, rank, score; a rank of -1: not among that side's candidates).
const char* const PLACES_SOURCE = R"((function (out, start, places) {
  const side = (rank, score) => (rank < 0 ? null : { rank, score });
  for (let i = 0, j = 0; j < places.length; i++, j += 4) {
    const r = out[start + i];
    r.vector = side(places[j], places[j + 1]);
    r.keyword = side(places[j + 2], places[j + 3]);
  }
}))";

}  // namespace

// The owner of the document bytes under region strings: released by the last
// of their finalizers (run by the garbage collector, or when the environment
// ends). Only the bytes: results that outlive their store keep none of its
// rows or index.
struct StoreHold {
  std::shared_ptr<const void> bytes;  // the regions' memory, which compaction may have retired
  std::atomic<size_t> holders{0};

  static void release(node_api_basic_env, void*, void* hint) {
    StoreHold* hold = static_cast<StoreHold*>(hint);
    if (hold->holders.fetch_sub(1) == 1) delete hold;
  }
};

Napi::Value ResultFactory::compile_builder(Napi::Env env) {
  Napi::Value maker = env.RunScript(BUILD_SOURCE);
  if (env.IsExceptionPending()) return env.Undefined();
  napi_value argv[4] = {Napi::Number::New(env, COPIED), Napi::Number::New(env, EMPTY),
                        Napi::Number::New(env, FIELD_WORDS), Napi::Number::New(env, SPAN_WORDS)};
  Napi::Value builder;
  if (!args::Call(env, maker, 4, argv, builder)) return env.Undefined();
  return builder;
}

ResultFactory::ResultFactory(napi_env env, std::shared_ptr<const VectorStore> store)
    : env_(env), store_(std::move(store)) {}

ResultFactory::~ResultFactory() {
  if (region_strings_ != nullptr) napi_delete_reference(env_, region_strings_);
  if (add_places_ != nullptr) napi_delete_reference(env_, add_places_);
}

bool ResultFactory::add_places(napi_env env, napi_value out, uint32_t start, const std::vector<SidePlaces>& places,
                               size_t from, size_t to) {
  Napi::Env e(env);
  if (add_places_ == nullptr) {
    Napi::Value fn = e.RunScript(PLACES_SOURCE);
    if (e.IsExceptionPending() || !fn.IsFunction() || napi_create_reference(env, fn, 1, &add_places_) != napi_ok)
      return false;
  }
  napi_value fn = nullptr;
  void* data = nullptr;
  napi_value buffer = nullptr, numbers = nullptr;
  const size_t n = to - from;
  if (napi_get_reference_value(env, add_places_, &fn) != napi_ok ||
      napi_create_arraybuffer(env, n * 4 * sizeof(double), &data, &buffer) != napi_ok ||
      napi_create_typedarray(env, napi_float64_array, n * 4, buffer, 0, &numbers) != napi_ok) {
    return false;
  }
  auto* values = static_cast<double*>(data);
  auto rank = [](uint32_t r) { return r == SidePlaces::NOT_RANKED ? -1.0 : static_cast<double>(r); };
  for (size_t i = from; i < to; ++i) {
    const SidePlaces& p = places[i];
    double* v = values + (i - from) * 4;
    v[0] = rank(p.vector_rank);
    v[1] = p.vector_score;
    v[2] = rank(p.keyword_rank);
    v[3] = p.keyword_score;
  }
  napi_value argv[3] = {out, Napi::Number::New(e, start), numbers};
  Napi::Value ignored;
  return args::Call(e, Napi::Value(e, fn), 3, argv, ignored);
}

bool ResultFactory::ensure_regions(napi_env env) {
  // Documents' bytes moved, or many came after the regions were taken (they
  // would all be copied): take the regions again. Strings already handed out
  // keep the old ones alive.
  if (regions_tried_ && store_->is_finalized() &&
      (store_->byte_generation() != regions_generation_ ||
       store_->slot_count() > regions_slots_ + regions_slots_ / 8 + 64)) {
    if (region_strings_ != nullptr) napi_delete_reference(env, region_strings_);
    region_strings_ = nullptr;
    regions_.clear();
    if (store_->byte_generation() != regions_generation_) ascii_.clear();
    regions_tried_ = false;
  }
  if (regions_tried_) return region_strings_ != nullptr;
  regions_tried_ = true;
  regions_generation_ = store_->byte_generation();
  regions_slots_ = store_->slot_count();
  CreateExternalLatin1 external = create_external_latin1();
  if (external == nullptr || !store_->is_finalized()) {
    regions_tried_ = store_->is_finalized();
    return false;
  }
  std::vector<std::string_view> blocks = store_->byte_regions();
  std::sort(blocks.begin(), blocks.end(), [](std::string_view a, std::string_view b) { return a.data() < b.data(); });
  napi_value array = nullptr;
  if (napi_create_array_with_length(env, blocks.size(), &array) != napi_ok) return false;
  auto* hold = new StoreHold{store_->byte_owner()};
  hold->holders = 1;  // this function's, dropped at the end
  bool ok = true;
  for (size_t i = 0; i < blocks.size() && ok; ++i) {
    napi_value s = nullptr;
    bool copied = false;
    hold->holders.fetch_add(1);
    // V8 only reads the bytes; the signature is not const.
    if (external(env, const_cast<char*>(blocks[i].data()), blocks[i].size(), &StoreHold::release, hold, &s, &copied) !=
        napi_ok) {
      hold->holders.fetch_sub(1);
      ok = false;
      break;
    }
    ok = napi_set_element(env, array, static_cast<uint32_t>(i), s) == napi_ok;
    regions_.push_back({blocks[i].data(), blocks[i].data() + blocks[i].size()});
  }
  StoreHold::release(env, nullptr, hold);
  if (!ok || napi_create_reference(env, array, 1, &region_strings_) != napi_ok) {
    regions_.clear();
    region_strings_ = nullptr;
    return false;
  }
  return true;
}

bool ResultFactory::is_ascii(std::string_view bytes, size_t slot, int field) {
  if (ascii_.size() < store_->slot_count()) ascii_.resize(store_->slot_count(), 0);
  uint8_t& flags = ascii_[slot];
  const uint8_t known = static_cast<uint8_t>(1u << (2 * field)), ascii = static_cast<uint8_t>(known << 1);
  if (!(flags & known)) flags |= static_cast<uint8_t>(known | (all_ascii(bytes) ? ascii : 0));
  return flags & ascii;
}

bool ResultFactory::term_arguments(napi_env env, const MatchedTerms& terms, size_t from, size_t to,
                                   napi_value argv[3]) {
  if (napi_create_array_with_length(env, terms.terms.size(), &argv[0]) != napi_ok) return false;
  for (size_t t = 0; t < terms.terms.size(); ++t) {
    napi_value s = nullptr;
    if (napi_create_string_utf8(env, terms.terms[t].data(), terms.terms[t].size(), &s) != napi_ok ||
        napi_set_element(env, argv[0], static_cast<uint32_t>(t), s) != napi_ok) {
      return false;
    }
  }
  // Offsets counted from the slice's first result.
  const uint32_t base = terms.offsets[from];
  const size_t count = terms.offsets[to] - base;
  void* offset_data = nullptr;
  void* index_data = nullptr;
  napi_value offset_buffer = nullptr, index_buffer = nullptr;
  if (napi_create_arraybuffer(env, (to - from + 1) * sizeof(uint32_t), &offset_data, &offset_buffer) != napi_ok ||
      napi_create_arraybuffer(env, count * sizeof(uint32_t), &index_data, &index_buffer) != napi_ok) {
    return false;
  }
  auto* offsets = static_cast<uint32_t*>(offset_data);
  for (size_t i = from; i <= to; ++i) offsets[i - from] = terms.offsets[i] - base;
  if (count != 0) std::memcpy(index_data, terms.indices.data() + base, count * sizeof(uint32_t));
  return napi_create_typedarray(env, napi_uint32_array, to - from + 1, offset_buffer, 0, &argv[1]) == napi_ok &&
         napi_create_typedarray(env, napi_uint32_array, count, index_buffer, 0, &argv[2]) == napi_ok;
}

template <class Pairs, class ScoreOf, class SlotOf>
Napi::Value ResultFactory::make(Napi::Env env, Napi::Function build, const Pairs& all, const ResultSlice& slice,
                                ScoreOf score_of, SlotOf slot_of) {
  const size_t from = std::min(slice.from, all.size());
  const size_t to = std::max(from, std::min(slice.to, all.size()));
  const auto* pairs = all.data() + from;
  const size_t n = to - from;
  // Raw calls throughout: in an environment that is ending they fail, and the
  // search then returns nothing instead of throwing.
  napi_value copies = nullptr;
  if (napi_create_array(env, &copies) != napi_ok) return env.Undefined();
  if (n == 0) return Napi::Value(env, slice.into != nullptr ? slice.into : copies);
  const bool sliced = ensure_regions(env);
  if (!sliced && store_->byte_generation() != regions_generation_) ascii_.clear();
  regions_generation_ = store_->byte_generation();
  if (env.IsExceptionPending()) return env.Undefined();

  void* score_data = nullptr;
  void* span_data = nullptr;
  napi_value score_buffer = nullptr, span_buffer = nullptr;
  if (napi_create_arraybuffer(env, n * sizeof(double), &score_data, &score_buffer) != napi_ok ||
      napi_create_arraybuffer(env, n * SPAN_WORDS * sizeof(uint32_t), &span_data, &span_buffer) != napi_ok) {
    args::ThrowResult(env, MEMORY_ALLOCATION_FAILED, "Out of memory");
    return env.Undefined();
  }
  auto* scores = static_cast<double*>(score_data);
  auto* spans = static_cast<uint32_t*>(span_data);
  uint32_t copy_count = 0;
  std::string composed;

  // wtf8: an id, whose bytes may keep a lone surrogate.
  auto place = [&](std::string_view bytes, bool ascii, uint32_t* span, bool wtf8 = false) -> bool {
    if (sliced && ascii) {
      const char* p = bytes.data();
      auto it = std::upper_bound(regions_.begin(), regions_.end(), p,
                                 [](const char* q, const Region& r) { return q < r.begin; });
      if (it != regions_.begin()) {
        --it;
        if (p >= it->begin && p + bytes.size() <= it->end) {
          span[0] = static_cast<uint32_t>(it - regions_.begin());
          span[1] = static_cast<uint32_t>(p - it->begin);
          span[2] = static_cast<uint32_t>(p - it->begin + bytes.size());
          return true;
        }
      }
    }
    // A copy makes handles; a scope per copy keeps their count small.
    Napi::HandleScope scope(env);
    napi_value s = nullptr;
    const napi_status status = ascii  ? napi_create_string_latin1(env, bytes.data(), bytes.size(), &s)
                               : wtf8 ? args::NewWtf8String(env, bytes, &s)
                                      : napi_create_string_utf8(env, bytes.data(), bytes.size(), &s);
    if (status != napi_ok || napi_set_element(env, copies, copy_count, s) != napi_ok) return false;
    span[0] = COPIED;
    span[1] = copy_count++;
    span[2] = 0;
    return true;
  };

  for (size_t i = 0; i < n; ++i) {
    const size_t slot = slot_of(pairs[i]);
    const DocumentEntry& e = store_->get_entry(slot);
    scores[i] = score_of(pairs[i]);
    uint32_t* span = spans + i * SPAN_WORDS;
    if (!place(e.id, is_ascii(e.id, slot, 0), span, true) ||
        !place(e.text, is_ascii(e.text, slot, 1), span + FIELD_WORDS)) {
      return env.Undefined();
    }
    // Pieces of ASCII metadata, and the numbers written into it, are ASCII.
    const bool ascii = is_ascii(e.metadata_json, slot, 2);
    uint32_t* metadata = span + 2 * FIELD_WORDS;
    metadata[FIELD_WORDS] = EMPTY;
    if (slice.with_embedding && store_->keeps_embedding_text()) {
      if (!place(e.metadata_json, ascii, metadata)) return env.Undefined();
    } else if (slice.with_embedding) {
      composed.clear();
      store_->append_metadata(slot, true, composed);
      if (!place(composed, ascii, metadata)) return env.Undefined();
    } else {
      const EmbeddingSpan cut = store_->embedding_span(slot);
      const std::string_view rest = e.metadata_json.substr(cut.cut_end);
      if (!place(e.metadata_json.substr(0, cut.cut_begin), ascii, metadata) ||
          (!rest.empty() && !place(rest, ascii, metadata + FIELD_WORDS))) {
        return env.Undefined();
      }
    }
  }
  napi_value argv[8] = {nullptr, nullptr, nullptr, copies, slice.into, nullptr, nullptr, nullptr};
  if (napi_create_typedarray(env, napi_float64_array, n, score_buffer, 0, &argv[0]) != napi_ok ||
      napi_create_typedarray(env, napi_uint32_array, n * SPAN_WORDS, span_buffer, 0, &argv[1]) != napi_ok) {
    return env.Undefined();
  }
  if (sliced)
    napi_get_reference_value(env, region_strings_, &argv[2]);
  else
    napi_create_array(env, &argv[2]);
  if (argv[4] == nullptr) napi_get_undefined(env, &argv[4]);
  size_t argc = 5;
  if (slice.terms != nullptr) {
    if (!term_arguments(env, *slice.terms, from, to, argv + 5)) return env.Undefined();
    argc = 8;
  }
  uint32_t start = 0;
  if (slice.into != nullptr && napi_get_array_length(env, slice.into, &start) != napi_ok) return env.Undefined();
  Napi::Value out;
  if (argv[2] == nullptr || !args::Call(env, build, argc, argv, out)) return env.Undefined();
  if (slice.places != nullptr && !add_places(env, out, start, *slice.places, from, to)) return env.Undefined();
  return out;
}

Napi::Value ResultFactory::vector_results(Napi::Env env, Napi::Function build,
                                          const std::vector<std::pair<float, size_t>>& results,
                                          const ResultSlice& slice) {
  return make(
      env, build, results, slice, [](const std::pair<float, size_t>& p) { return static_cast<double>(p.first); },
      [](const std::pair<float, size_t>& p) { return p.second; });
}

Napi::Value ResultFactory::scored_results(Napi::Env env, Napi::Function build,
                                          const std::vector<std::pair<size_t, double>>& results,
                                          const ResultSlice& slice) {
  return make(
      env, build, results, slice, [](const std::pair<size_t, double>& p) { return p.second; },
      [](const std::pair<size_t, double>& p) { return p.first; });
}

}  // namespace hybridstore
