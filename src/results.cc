/*
 * Turns ranked (score, slot) lists into JavaScript arrays of result objects while avoiding a copy
 * of most document text. The store's byte regions are exposed once as external Latin-1 strings,
 * and each field becomes a span into one of them, or a copied string when it cannot. Native code
 * fills a score buffer and a span buffer, then a single call to the build function creates all the
 * objects. The region strings, their address table and the per-slot ASCII flags persist between
 * calls, so they are checked against the store's byte generation. A reference-counted hold keeps
 * the memory alive until the last region string is finalized.
 */
#include "results.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "arguments.h"

namespace hybridstore {

namespace {

using CreateExternalLatin1 = napi_status (*)(napi_env, char*, size_t, node_api_basic_finalize, void*, napi_value*,
                                             bool*);

CreateExternalLatin1 create_external_latin1() {
  // Looked up at run time, once per process, so a Node without this function yields null and every
  // field is copied instead.
  static const CreateExternalLatin1 fn =
      reinterpret_cast<CreateExternalLatin1>(dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
  return fn;
}

// ORs all bytes together and tests the top bits once at the end, without an early exit. The memcpy
// makes the eight-byte read valid at any alignment. Empty input counts as ASCII.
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

// A span whose region is this is a copied string: its start indexes the copies.
constexpr uint32_t COPIED = 0xFFFFFFFFu;
// Three fields (id, text, metadata_json) of three words each: region, start, end. The script's `j
// += 9` and its offsets 3 and 6 must change together with this.
constexpr size_t SPAN_WORDS = 9;

}  // namespace

// The store's owner for its region strings: released by the last of their
// finalizers (run by the garbage collector, or when the environment ends).
struct StoreHold {
  std::shared_ptr<const VectorStore> store;
  std::shared_ptr<const void> bytes;  // the regions' memory, which compaction may have retired
  std::atomic<size_t> holders{0};

  static void release(node_api_basic_env, void*, void* hint) {
    StoreHold* hold = static_cast<StoreHold*>(hint);
    // fetch_sub returns the count before the subtraction, so 1 means this caller was the last
    // holder.
    if (hold->holders.fetch_sub(1) == 1) delete hold;
  }
};

const char* const ResultFactory::BUILD_SOURCE = R"((function (scores, spans, regions, copies) {
  const piece = (j) => {
    const r = spans[j];
    return r === 4294967295 ? copies[spans[j + 1]] : regions[r].substring(spans[j + 1], spans[j + 2]);
  };
  const out = [];
  for (let i = 0, j = 0; i < scores.length; i++, j += 9) {
    out.push({ score: scores[i], id: piece(j), text: piece(j + 3), metadata_json: piece(j + 6) });
  }
  return out;
}))";

ResultFactory::ResultFactory(napi_env env, std::shared_ptr<const VectorStore> store)
    : env_(env), store_(std::move(store)) {}

ResultFactory::~ResultFactory() {
  if (region_strings_ != nullptr) napi_delete_reference(env_, region_strings_);
}

// Returns whether region_strings_ and regions_ can be used for slicing. Growth alone forces a
// retake only past an eighth more slots plus 64: regions taken at 800 slots are retaken above 800
// + 100 + 64 = 964.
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
    // The flags describe bytes by slot, so they survive a retake caused only by added slots.
    if (store_->byte_generation() != regions_generation_) ascii_.clear();
    regions_tried_ = false;
  }
  if (regions_tried_) return region_strings_ != nullptr;
  regions_tried_ = true;
  regions_generation_ = store_->byte_generation();
  regions_slots_ = store_->slot_count();
  CreateExternalLatin1 external = create_external_latin1();
  if (external == nullptr || !store_->is_finalized()) {
    // A store that is not finalized yet is tried again on the next call; a missing function is
    // remembered as a failed attempt.
    regions_tried_ = store_->is_finalized();
    return false;
  }
  std::vector<std::string_view> blocks = store_->byte_regions();
  // Address order is what the binary search in make relies on. The array is filled in the same
  // order, so an index into regions_ is also the index of the string.
  std::sort(blocks.begin(), blocks.end(), [](std::string_view a, std::string_view b) { return a.data() < b.data(); });
  napi_value array = nullptr;
  if (napi_create_array_with_length(env, blocks.size(), &array) != napi_ok) return false;
  auto* hold = new StoreHold{store_, store_->byte_owner()};
  // Without this extra count, finalizers that run during the loop could bring it to zero and
  // delete the hold while it is still in use.
  hold->holders = 1;  // this function's, dropped at the end
  bool ok = true;
  for (size_t i = 0; i < blocks.size() && ok; ++i) {
    napi_value s = nullptr;
    bool copied = false;
    // Counted before the call, because the finalizer may run before the call returns.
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
  // On failure, strings already created still own their counts, and their finalizers free the hold
  // later.
  if (!ok || napi_create_reference(env, array, 1, &region_strings_) != napi_ok) {
    regions_.clear();
    region_strings_ = nullptr;
    return false;
  }
  return true;
}

// Caches the scan in two bits per field, "known" and then "ascii": field 2 uses 16 and 32, so
// three fields fit in one byte. The cached answer ignores `bytes`, so ascii_ must be cleared when
// a slot's bytes change.
bool ResultFactory::is_ascii(std::string_view bytes, size_t slot, int field) {
  if (ascii_.size() < store_->slot_count()) ascii_.resize(store_->slot_count(), 0);
  uint8_t& flags = ascii_[slot];
  const uint8_t known = static_cast<uint8_t>(1u << (2 * field)), ascii = static_cast<uint8_t>(known << 1);
  if (!(flags & known)) flags |= static_cast<uint8_t>(known | (all_ascii(bytes) ? ascii : 0));
  return flags & ascii;
}

template <class Pairs, class ScoreOf, class SlotOf>
Napi::Value ResultFactory::make(Napi::Env env, Napi::Function build, const Pairs& pairs, ScoreOf score_of,
                                SlotOf slot_of) {
  const size_t n = pairs.size();
  // Raw calls throughout: in an environment that is ending they fail, and the
  // search then returns nothing instead of throwing.
  napi_value copies = nullptr;
  if (napi_create_array(env, &copies) != napi_ok) return env.Undefined();
  // The still empty copies array doubles as the empty result.
  if (n == 0) return Napi::Value(env, copies);
  const bool sliced = ensure_regions(env);
  if (!sliced && store_->byte_generation() != regions_generation_) ascii_.clear();
  regions_generation_ = store_->byte_generation();
  if (env.IsExceptionPending()) return env.Undefined();

  void* score_data = nullptr;
  void* span_data = nullptr;
  napi_value score_buffer = nullptr, span_buffer = nullptr;
  if (napi_create_arraybuffer(env, n * sizeof(double), &score_data, &score_buffer) != napi_ok ||
      napi_create_arraybuffer(env, n * SPAN_WORDS * sizeof(uint32_t), &span_data, &span_buffer) != napi_ok) {
    if (!env.IsExceptionPending()) Napi::Error::New(env, "Out of memory").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  auto* scores = static_cast<double*>(score_data);
  auto* spans = static_cast<uint32_t*>(span_data);
  uint32_t copy_count = 0;

  auto place = [&](std::string_view bytes, size_t slot, int field, uint32_t* span) -> bool {
    // Only ASCII can be sliced: there one byte is one character in both UTF-8 and Latin-1, so byte
    // offsets are valid substring offsets.
    if (sliced && is_ascii(bytes, slot, field)) {
      const char* p = bytes.data();
      // Finds the first region that begins after p, then steps back one. With regions beginning at
      // 100 and 500, p = 300 lands on the one at 100. The end check then sends bytes outside that
      // region, such as those stored after the regions were taken, to the copy path.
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
    // For ASCII bytes both calls give the same string; the Latin-1 one needs no UTF-8 decoding.
    const napi_status status = is_ascii(bytes, slot, field)
                                   ? napi_create_string_latin1(env, bytes.data(), bytes.size(), &s)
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
    if (!place(e.id, slot, 0, span) || !place(e.text, slot, 1, span + 3) ||
        !place(e.metadata_json, slot, 2, span + 6)) {
      return env.Undefined();
    }
  }
  napi_value argv[4] = {nullptr, nullptr, nullptr, copies};
  if (napi_create_typedarray(env, napi_float64_array, n, score_buffer, 0, &argv[0]) != napi_ok ||
      napi_create_typedarray(env, napi_uint32_array, n * SPAN_WORDS, span_buffer, 0, &argv[1]) != napi_ok) {
    return env.Undefined();
  }
  // When nothing was sliced, every span is marked COPIED, so the script never indexes this empty
  // array.
  if (sliced)
    napi_get_reference_value(env, region_strings_, &argv[2]);
  else
    napi_create_array(env, &argv[2]);
  Napi::Value out;
  // argv[2] is still null if the call that should have set it failed.
  if (argv[2] == nullptr || !args::Call(env, build, 4, argv, out)) return env.Undefined();
  return out;
}

// Pairs here are (score, slot), the reverse of scored_results; the float score is widened to
// double without changing its value.
Napi::Value ResultFactory::vector_results(Napi::Env env, Napi::Function build,
                                          const std::vector<std::pair<float, size_t>>& results) {
  return make(
      env, build, results, [](const std::pair<float, size_t>& p) { return static_cast<double>(p.first); },
      [](const std::pair<float, size_t>& p) { return p.second; });
}

Napi::Value ResultFactory::scored_results(Napi::Env env, Napi::Function build,
                                          const std::vector<std::pair<size_t, double>>& results) {
  return make(
      env, build, results, [](const std::pair<size_t, double>& p) { return p.second; },
      [](const std::pair<size_t, double>& p) { return p.first; });
}

}  // namespace hybridstore
