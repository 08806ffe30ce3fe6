/*
 * Keeps documents in numbered slots and answers vector, keyword and hybrid searches over them. One
 * slot number ties together a document's bytes in the arena, its embedding row, its optional int8
 * codes and its keyword entries. Adding checks and copies a document, claims a slot by raising
 * doc_count_ and fills it; keyword entries wait in the batch until merge_batch. Searches find
 * nothing until finalize has scaled the rows and finished the index. Removing clears a slot's bit
 * in live_, and compaction later renumbers the survivors, so slot numbers don't outlast it.
 */
#include "store/vector_store.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/error_lines.h"
#include "base/thread_pool.h"
#include "search/batch_search.h"
#include "text/tokenizer.h"
#include "json/json_check.h"

namespace hybridstore {

namespace {

// Called from the constructor's initializer list, so a bad capacity throws before the members
// sized by it are built.
size_t checked_capacity(size_t capacity) {
  if (capacity == 0 || capacity > VectorStore::MAX_CAPACITY)
    throw std::invalid_argument("capacity must be an integer from 1 to " + std::to_string(VectorStore::MAX_CAPACITY));
  return capacity;
}

// Arena room a batch takes at a time once it has stored its first document.
constexpr size_t FIRST_ROOM = 64u << 10;
constexpr size_t MAX_ROOM = 1u << 20;
// Batches of fewer queries scan the int8 codes once per query.
constexpr size_t INT8_BATCH_LIMIT = 4;

// Compaction runs once removed documents hold more than this share of the slots.
constexpr size_t COMPACT_SHARE_DIVISOR = 8;

// A batch with more bytes of documents and rows than this copies them on the store's threads: the pages
// they write for the first time fault one at a time on the thread that writes them, which costs more
// than the copies.
constexpr size_t PARALLEL_COPY_BYTES = size_t{4} << 20;

}  // namespace

// A thread count of 0 means one per hardware thread. With dimension 0 there are no rows, so no
// int8 codes are set up even if that scan is asked for. Several initializers read capacity_,
// dimension_ and matrix_, which therefore have to be declared before them in the class.
VectorStore::VectorStore(size_t dimension, size_t capacity, unsigned threads, VectorScan scan, bool embedding_text,
                         std::shared_ptr<const Analyzer> analyzer)
    : dimension_(dimension), capacity_(checked_capacity(capacity)),
      threads_(threads == 0 ? hardware_threads() : threads), analyzer_(std::move(analyzer)),
      arena_(std::make_shared<ArenaAllocator>()), documents_(capacity_), matrix_(dimension, capacity_), scan_(scan),
      quantized_(scan == VectorScan::INT8 && dimension != 0
                     ? std::make_unique<QuantizedMatrix>(dimension, capacity_, matrix_.chunk_rows())
                     : nullptr),
      keywords_(capacity_), embedding_text_(embedding_text) {
  // A store with an analyzer starts from different BM25 constants; set_bm25_parameters can still
  // replace them.
  if (analyzer_) bm25_ = ANALYZER_BM25;
}

// Queries go through the same analyzer that indexes the documents; split any other way, their
// terms would miss the index entries.
std::vector<std::string> VectorStore::query_terms(std::string_view text) const {
  if (!analyzer_) return SimpleTokenizer::query_terms(text);
  std::vector<std::string> terms;
  analyzer_->append_terms(text, terms);
  return terms;
}

// Takes words the caller has already split. An analyzer may turn one word into several terms or
// none. Without one, a word is lower-cased but not split, so "New York" stays the single term "new
// york", and empty words are dropped.
std::vector<std::string> VectorStore::query_terms(const std::vector<std::string>& words) const {
  std::vector<std::string> terms;
  for (const std::string& word : words) {
    if (analyzer_) {
      analyzer_->append_terms(word, terms);
    } else if (!word.empty()) {
      terms.push_back(word);
      SimpleTokenizer::to_lower_ascii(terms.back());
    }
  }
  return terms;
}

ErrorCode VectorStore::add_document(simdjson::ondemand::document& document) {
  simdjson::ondemand::object object;
  auto error = document.get_object().get(object);
  if (error) return to_error_code(error);
  return add_document(object);
}

// The batch is merged even if the add failed; merge_batch raises revision_ only for a batch that
// holds documents.
ErrorCode VectorStore::add_document(simdjson::ondemand::object& document) {
  IndexBatch batch;
  const ErrorCode code = add_document(document, batch);
  merge_batch(batch);
  return code;
}

// parts holds views rather than copies, so the bytes have to be stored before the parser moves on
// to other input.
ErrorCode VectorStore::add_document(simdjson::ondemand::object& document, IndexBatch& batch) {
  if (finalized_.load()) return STORE_ALREADY_FINALIZED;
  WriteLines write(log_);
  DocumentParts parts;
  const ErrorCode code = read_checked_document(document, batch.embedding_, parts);
  if (code != SUCCESS) return code;
  return store_document(parts, batch);
}

// Walks the document twice: first as raw text for the strict check, then member by member. The
// spellings found by the check are passed on to the second walk.
ErrorCode VectorStore::read_checked_document(simdjson::ondemand::object& document, std::vector<float>& embedding,
                                             DocumentParts& parts) const {
  std::string_view whole;
  if (auto e = document.raw_json().get(whole)) return to_error_code(e);
  const JsonCheck check = check_json_value(whole, 0);
  if (const ErrorCode code = refuse_unchecked(check); code != SUCCESS) return code;
  // raw_json consumes the object, so it must be rewound before its members can be read.
  if (auto e = document.reset().error()) return to_error_code(e);
  return read_document(document, dimension_, embedding, parts, check.spellings);
}

// Skips the JSON check, so the caller must already have run check_json_value on this object and
// must pass the spellings it found.
ErrorCode VectorStore::add_checked_document(simdjson::ondemand::object& document, IndexBatch& batch,
                                            const MemberSpellings& names) {
  if (finalized_.load()) return STORE_ALREADY_FINALIZED;
  WriteLines write(log_);
  DocumentParts parts;
  const ErrorCode code = read_document(document, dimension_, batch.embedding_, parts, names);
  if (code != SUCCESS) return code;
  return store_document(parts, batch);
}

// The shift by 20 turns the byte limit into whole MiB for the message.
std::string VectorStore::too_large_detail(size_t bytes) {
  return std::to_string(bytes) + " bytes of id, text and metadata JSON, above the limit of " +
         std::to_string(MAX_DOCUMENT_BYTES) + " bytes (" + std::to_string(MAX_DOCUMENT_BYTES >> 20) + " MiB)";
}

// A document of exactly the limit is accepted.
ErrorCode VectorStore::check_document_bytes(size_t bytes) const {
  if (bytes <= MAX_DOCUMENT_BYTES) return SUCCESS;
  WriteLines write(log_);
  error_line("Document too large: " + too_large_detail(bytes));
  return DOCUMENT_TOO_LARGE;
}

// Unlike the overloads that take a parsed object, this one accepts raw text, so it also has to
// trim the space around the value and refuse anything after it.
ErrorCode VectorStore::add_document_json(std::string_view json) {
  if (finalized_.load()) return STORE_ALREADY_FINALIZED;
  WriteLines write(log_);
  size_t begin = 0, end = json.size();
  while (begin < end && is_json_space(json[begin])) ++begin;
  while (end > begin && is_json_space(json[end - 1])) --end;
  // The check starts at begin but sees the text from its start, so its positions can be compared
  // with end. For "  {} x", begin is 2, end is 6 and the value stops at 4, which makes the x
  // trailing content.
  const JsonCheck check = check_json_value(json.substr(0, end), begin);
  if (const ErrorCode code = refuse_unchecked(check); code != SUCCESS) return code;
  if (check.end != end) return JSON_TRAILING_CONTENT;
  simdjson::ondemand::parser parser;
  // simdjson may read past the end of its input and needs the padding of this copy. Views into it
  // end with this function, by which time the store has its own bytes.
  const simdjson::padded_string padded(json.substr(begin, end - begin));
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  auto e = parser.iterate(padded).get(doc);
  if (!e) e = doc.get_object().get(object);
  if (e) return to_error_code(e);
  IndexBatch batch;
  const ErrorCode code = add_checked_document(object, batch, check.spellings);
  merge_batch(batch);
  return code;
}

// Hands out bytes from the batch's current room, or from the arena when that is too small. For
// documents of 1000 bytes, the first takes exactly 1000, the second asks for 65536 and leaves
// 64536 as room, and the next request would be 131072, doubling up to 1 MiB. Returns null when the
// arena has no memory.
char* VectorStore::document_bytes(size_t size, IndexBatch& batch, ArenaAllocator& arena) {
  if (size <= batch.room_left_) {
    char* p = batch.room_;
    batch.room_ += size;
    batch.room_left_ -= size;
    return p;
  }
  // A batch's first document takes exactly its bytes, so that single adds
  // leave no gaps; large documents always do.
  if (batch.next_room_ == 0 || size > MAX_ROOM / 2) {
    // A large document also sets the next request back to 64 KiB. Room left from an earlier
    // request stays usable.
    batch.next_room_ = FIRST_ROOM;
    return static_cast<char*>(arena.allocate(size, 1));
  }
  // What was left of the previous room is too small for this document and is given up here.
  const size_t ask = std::max(size, batch.next_room_);
  char* p = static_cast<char*>(arena.allocate(ask, 1));
  // The larger request was for speed alone, so before giving up the document is tried at its exact
  // size.
  if (p == nullptr) return static_cast<char*>(arena.allocate(size, 1));
  batch.room_ = p + size;
  batch.room_left_ = ask - size;
  batch.next_room_ = std::min(MAX_ROOM, batch.next_room_ * 2);
  return p;
}

namespace {

// A document's metadata as the store keeps it: whole, or, without the
// embedding text, up to the array's '[', then "]" and the rest, so that it
// stays JSON for filters.
struct KeptMetadata {
  std::string_view head, tail;
  EmbeddingSpan span;
};

// Both parts are views of the caller's metadata. With the text kept, head is all of it and tail is
// empty.
KeptMetadata kept_metadata(const DocumentParts& parts, bool embedding_text) {
  KeptMetadata kept{parts.metadata_json, {}, locate_embedding(parts.metadata_json, parts.embedding_json)};
  if (!embedding_text) {
    // For {"a":1,"e":[1,2]} the array spans 11 to 16: head takes 12 characters up to and including
    // '[', tail starts at 15 with ']', and together they read {"a":1,"e":[]}.
    kept.head = parts.metadata_json.substr(0, kept.span.array_begin + 1);
    kept.tail = parts.metadata_json.substr(kept.span.array_end - 1);
    // The span described positions in the full text; after the cut it must describe the shortened
    // one, since append_metadata cuts the stored text by it.
    kept.span = span_with_empty_array(kept.span);
  }
  return kept;
}

}  // namespace

// Must give the same number as copy_document works out, because reserve and take_compaction_room
// size their blocks with it. The 3 is for the zero bytes after id, text and metadata.
size_t VectorStore::stored_bytes(const DocumentParts& parts) const {
  const KeptMetadata kept = kept_metadata(parts, embedding_text_);
  return parts.id.size() + parts.text.size() + kept.head.size() + kept.tail.size() + 3;
}

// The size limit applies to the metadata as given, embedding text included, even when that text is
// then dropped. A block passed in must have room for stored_bytes(parts); with null the bytes come
// from the batch's room.
ErrorCode VectorStore::copy_document(const DocumentParts& parts, IndexBatch& batch, StoredBytes& out, char* block) {
  if (const ErrorCode code = check_document_bytes(parts.id.size() + parts.text.size() + parts.metadata_json.size());
      code != SUCCESS)
    return code;
  const KeptMetadata kept = kept_metadata(parts, embedding_text_);
  const std::string_view metadata = kept.head, rest = kept.tail;
  const size_t metadata_length = metadata.size() + rest.size();
  const size_t bytes = parts.id.size() + parts.text.size() + metadata_length + 3;
  if (block == nullptr) block = document_bytes(bytes, batch, *arena_);
  if (block == nullptr) return MEMORY_ALLOCATION_FAILED;
  char* p = block;
  // memcpy must not be given a null pointer even for length 0, and an empty view may hold one.
  auto put = [&p](std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  // The three strings lie back to back, each ended by a zero byte. With id "a1" the text starts at
  // offset 3, id_length + 1, which is how indexing finds it. Compaction relies on the same layout
  // to move a document in one copy.
  put(parts.id);
  *p++ = '\0';
  put(parts.text);
  *p++ = '\0';
  put(metadata);
  put(rest);
  *p++ = '\0';
  out = StoredBytes{block, parts.id.size(), parts.text.size(), metadata_length, kept.span};
  return SUCCESS;
}

// All per-slot structures must have room before the slot is claimed; a store without codes passes
// that step. It stops at the first one that can't grow.
bool VectorStore::ensure_slot(size_t slot) {
  return documents_.ensure(slot) && matrix_.ensure(slot) && (!quantized_ || quantized_->ensure(slot)) &&
         keywords_.ensure(slot);
}

// Writes a slot that is already claimed and mapped. The text is indexed from the stored copy, not
// from the parser's view, and its entries go to the batch, so searches don't see them until
// merge_batch.
void VectorStore::fill_slot(size_t slot, const StoredBytes& bytes, const float* row, IndexBatch& batch) {
  if (dimension_ != 0) std::memcpy(matrix_.row(slot), row, dimension_ * sizeof(float));
  documents_.set(slot, bytes.block, bytes.id_length, bytes.text_length, bytes.metadata_length);
  documents_.set_span(slot, bytes.span);
  keywords_.index(slot, std::string_view(bytes.block + bytes.id_length + 1, bytes.text_length), analyzer_.get(),
                  batch.keywords_);
}

ErrorCode VectorStore::store_document(const DocumentParts& parts, IndexBatch& batch, char* block) {
  // Repeated in the loop below; tested here first so that a full store doesn't spend arena bytes
  // on a document it must refuse.
  if (doc_count_.load() >= capacity_) return STORE_CAPACITY_EXCEEDED;
  StoredBytes bytes;
  if (const ErrorCode code = copy_document(parts, batch, bytes, block)) return code;
  // A slot is claimed only once its chunks exist, so a claimed slot is always
  // stored and doc_count never passes the capacity.
  size_t slot = doc_count_.load();
  // When another thread takes the slot first, the exchange fails and loads the new count into
  // slot, so the next round checks capacity and chunks for that one. Two threads that both read 5
  // end up with 5 and 6.
  for (;;) {
    if (slot >= capacity_) return STORE_CAPACITY_EXCEEDED;
    if (!ensure_slot(slot)) return MEMORY_ALLOCATION_FAILED;
    if (doc_count_.compare_exchange_weak(slot, slot + 1)) break;
  }
  // The slot is filled after the count has risen, so finalize must wait until running adds have
  // returned.
  fill_slot(slot, bytes, batch.embedding_.data(), batch);
  return SUCCESS;
}

// Does the reading and copying of an add without taking a slot, so capacity isn't checked yet.
// claim_slots and store_staged finish the job.
ErrorCode VectorStore::stage_checked_document(simdjson::ondemand::object& document, IndexBatch& batch,
                                              const MemberSpellings& names, StagedDocuments& staged) {
  if (finalized_.load()) return STORE_ALREADY_FINALIZED;
  WriteLines write(log_);
  DocumentParts parts;
  ErrorCode code = read_document(document, dimension_, batch.embedding_, parts, names);
  if (code != SUCCESS) return code;
  StoredBytes bytes;
  if ((code = copy_document(parts, batch, bytes)) != SUCCESS) return code;
  staged.bytes_.push_back(bytes);
  // Grows in step with bytes_: the row of staged document i starts at i * dimension_, and
  // store_staged relies on that.
  staged.rows_.insert(staged.rows_.end(), batch.embedding_.begin(), batch.embedding_.end());
  return SUCCESS;
}

// Claims up to count consecutive slots and says through short_by why it got fewer. With capacity
// 10, 8 slots taken and count 5, it returns 2 with first = 8. It reads and writes the count
// separately, unlike store_document, so no other claim may run meanwhile.
size_t VectorStore::claim_slots(size_t count, size_t* first, ErrorCode* short_by) {
  const size_t from = doc_count_.load();
  *first = from;
  *short_by = SUCCESS;
  size_t n = 0;
  for (; n < count; ++n) {
    if (from + n >= capacity_) {
      *short_by = STORE_CAPACITY_EXCEEDED;
      break;
    }
    if (!ensure_slot(from + n)) {
      *short_by = MEMORY_ALLOCATION_FAILED;
      break;
    }
  }
  // The new slots count as stored from here on, though store_staged has yet to fill them.
  doc_count_.store(from + n);
  return n;
}

// begin and end count within the staged list, and so does the offset from first: with first = 100,
// staged document 4 goes to slot 104 wherever the range begins. Separate ranges thus write
// separate slots, each into the batch it is given.
void VectorStore::store_staged(const StagedDocuments& staged, size_t begin, size_t end, size_t first,
                               IndexBatch& batch) {
  for (size_t i = begin; i < end; ++i)
    fill_slot(first + i, staged.bytes_[i], staged.rows_.data() + i * dimension_, batch);
}

void VectorStore::merge_batch(IndexBatch& batch) {
  // One step for a whole batch, however many documents it holds.
  if (batch.documents() != 0) revision_.fetch_add(1, std::memory_order_relaxed);
  keywords_.merge(batch.keywords_);
}

// Turns the loaded store into a searchable one. The order matters: rows are scaled first, the
// codes are built from the scaled rows, and the keyword index is finished before removals are
// marked in it. A second call does nothing, so rows are not scaled twice.
void VectorStore::finalize() {
  if (finalized_.load()) return;
  const size_t n = doc_count_.load();
  // With the embedding text kept, the values given can still be read from the metadata. Otherwise
  // the scaling is recorded, so that append_metadata can work them out from the scaled row.
  if (embedding_text_)
    matrix_.normalize_all(n, NORM_EPSILON, threads_);
  else
    originals_.scale_and_record(matrix_, n, NORM_EPSILON, threads_);
  // Every row's chunk was mapped when the row was stored, so this allocates nothing.
  if (quantized_) quantized_->build(matrix_, n, threads_);
  keywords_.finish(threads_);
  // Documents may have been removed before this point and must be marked in the finished index.
  // sync_live comes first to give slots added since the last removal their bits.
  if (removed_count_.load() != 0) {
    sync_live();
    for (size_t s = 0; s < n; ++s) {
      if (is_removed(s)) keywords_.mark_removed(s, documents_.get(s).text, analyzer_.get());
    }
  }
  revision_.fetch_add(1, std::memory_order_relaxed);
  // Set last, because searches take this flag to mean that rows, codes and index are all ready.
  finalized_.store(true);
}

void VectorStore::normalize_all() { finalize(); }

// The strings and the row point into the store. The row has unit length after finalize, not the
// values given, and compaction may move another document into its place. The metadata is as
// stored, with an empty array if embedding text isn't kept.
DocumentEntry VectorStore::get_entry(size_t i) const {
  const DocumentStrings s = documents_.get(i);
  return {s.id, s.text, s.metadata_json, matrix_.row(i)};
}

// Appends to out without clearing it. There are three cases: the embedding cut out, the stored
// text as it is, or the array written anew from the row when its text was dropped.
void VectorStore::append_metadata(size_t i, bool with_embedding, std::string& out) const {
  const std::string_view stored = documents_.get(i).metadata_json;
  const EmbeddingSpan span = documents_.span(i);
  if (!with_embedding) {
    out.append(stored.substr(0, span.cut_begin));
    out.append(stored.substr(span.cut_end));
    return;
  }
  if (embedding_text_) {
    out.append(stored);
    return;
  }
  // Rows are scaled by finalize; before it they hold the values given.
  std::vector<float> values(dimension_);
  // recover undoes the scaling that finalize recorded, so the caller gets back embedding values
  // rather than the unit-length row.
  if (is_finalized())
    originals_.recover(matrix_, i, values.data());
  else
    std::copy(matrix_.row(i), matrix_.row(i) + dimension_, values.begin());
  out.append(stored.substr(0, span.array_begin + 1));
  // About 16 characters for each value, which spares most regrowth while the numbers are appended;
  // it is an estimate, not a limit.
  out.reserve(out.size() + dimension_ * 16 + stored.size());
  append_values(out, values.data(), values.size());
  out.append(stored.substr(span.array_end - 1));
}

// An empty store gives 0 rather than a division by zero.
double VectorStore::avg_doc_length() const {
  const uint64_t n = size();
  if (n == 0) return 0.0;
  return static_cast<double>(static_cast<uint64_t>(keywords_.total_tokens())) / static_cast<double>(n);
}

// Values are taken without a range check. Each keyword or hybrid search copies the three at its
// start, so a change applies from the next search on.
void VectorStore::set_bm25_parameters(double k1_value, double b_value, double delta_value) {
  bm25_.k1 = k1_value;
  bm25_.b = b_value;
  bm25_.delta = delta_value;
}

// Searches made through here run one at a time, while each spreads its own work over threads_. An
// unfinalized store gives an empty result, not an error.
std::vector<std::pair<float, size_t>> VectorStore::search(const float* query, size_t k, const SlotSet* only) const {
  std::unique_lock<std::shared_mutex> lock(search_mutex_);
  if (!is_finalized()) return {};
  // Declared out here because visible may return its address, so it must live until the search is
  // done.
  SlotSet joined;
  only = visible(only, joined);
  if (!quantized_) return vector_search(matrix_, slot_count(), query, k, threads_, only);
  // The counters gather over all int8 searches how many rows were scanned by code and how many
  // were scored again.
  ScanCounts counts;
  VectorHits hits = quantized_vector_search(matrix_, *quantized_, slot_count(), query, k, threads_, only, &counts);
  scanned_rows_.fetch_add(counts.rows, std::memory_order_relaxed);
  rescored_rows_.fetch_add(counts.rescored, std::memory_order_relaxed);
  return hits;
}

// The result has one entry for each query, empty ones before finalize. With int8 codes, 3 queries
// run as three single searches and 4 go to the float32 tiles.
BatchHits VectorStore::search_batch(const float* queries, size_t count, size_t k, const SlotSet* only) const {
  if (!is_finalized()) return BatchHits(count);
  // From a few queries on, the float32 tiles read the rows once for many queries and beat a scan of
  // the codes for each (the answers are the same).
  if (!quantized_ || count >= INT8_BATCH_LIMIT) {
    SlotSet joined;
    return vector_search_batch([this](size_t slot) { return matrix_.row(slot); }, slot_count(), dimension_, queries,
                               count, k, threads_, visible(only, joined));
  }
  BatchHits hits(count);
  // search locks search_mutex_ itself, so this function must not hold it: a shared_mutex can't be
  // locked again by the thread that owns it.
  for (size_t q = 0; q < count; ++q) hits[q] = search(queries + q * dimension_, k, only);
  return hits;
}

std::vector<std::pair<size_t, double>> VectorStore::search_bm25(const std::vector<std::string>& query_tokens,
                                                                const SlotSet* only) const {
  // SIZE_MAX as k means no limit on the number of hits.
  return search_bm25(query_tokens, SIZE_MAX, only);
}

std::vector<std::pair<size_t, double>> VectorStore::search_bm25(const std::vector<std::string>& query_tokens, size_t k,
                                                                const SlotSet* only) const {
  if (!is_finalized()) return {};
  const Bm25Parameters parameters = bm25_;
  SlotSet joined;
  return bm25_search(keywords_, slot_count(), parameters, query_tokens, k, threads_, visible(only, joined),
                     bm25_scratch_);
}

std::vector<std::pair<size_t, double>> VectorStore::search_hybrid(const float* query,
                                                                  const std::vector<std::string>& query_tokens,
                                                                  double vector_weight, double bm25_weight, size_t k,
                                                                  const SlotSet* only, size_t candidates,
                                                                  std::vector<uint8_t>* keyword_part) const {
  std::unique_lock<std::shared_mutex> lock(search_mutex_);
  // Cleared before the early return, so a caller who reuses the vector doesn't read the parts of
  // an earlier search.
  if (keyword_part != nullptr) keyword_part->clear();
  if (!is_finalized()) return {};
  const Bm25Parameters parameters = bm25_;
  SlotSet joined;
  return hybrid_search(matrix_, keywords_, slot_count(), parameters, query, query_tokens, vector_weight, bm25_weight, k,
                       candidates, threads_, visible(only, joined), bm25_scratch_, quantized_.get(), true,
                       keyword_part);
}

std::vector<std::pair<size_t, double>> VectorStore::search_hybrid(const float* query,
                                                                  const std::vector<std::string>& query_tokens,
                                                                  const HybridRequest& request, const Filter* filter,
                                                                  std::vector<SidePlaces>* places) const {
  if (places != nullptr) places->clear();
  if (!is_finalized()) return {};
  SlotSet only;
  // The filter is evaluated before the lock is taken, so a slow one doesn't hold up other
  // searches.
  if (filter != nullptr) only = matching(*filter);
  std::unique_lock<std::shared_mutex> lock(search_mutex_);
  const Bm25Parameters parameters = bm25_;
  SlotSet joined;
  return hybrid_search(matrix_, keywords_, slot_count(), parameters, query, query_tokens, request, threads_,
                       visible(filter != nullptr ? &only : nullptr, joined), bm25_scratch_, quantized_.get(), true,
                       places);
}

// The Filter overloads turn the filter into a set of slots and pass it to the SlotSet overload of
// the same name, which does the locking. A null filter means no restriction, whereas a filter that
// matches nothing gives an empty set and so no hits.
std::vector<std::pair<float, size_t>> VectorStore::search(const float* query, size_t k, const Filter* filter) const {
  if (filter == nullptr) return search(query, k);
  if (!is_finalized()) return {};
  const SlotSet only = matching(*filter);
  return search(query, k, &only);
}

std::vector<std::pair<size_t, double>> VectorStore::search_bm25(const std::vector<std::string>& query_tokens, size_t k,
                                                                const Filter* filter) const {
  if (filter == nullptr) return search_bm25(query_tokens, k);
  if (!is_finalized()) return {};
  const SlotSet only = matching(*filter);
  return search_bm25(query_tokens, k, &only);
}

std::vector<std::pair<size_t, double>> VectorStore::search_hybrid(const float* query,
                                                                  const std::vector<std::string>& query_tokens,
                                                                  double vector_weight, double bm25_weight, size_t k,
                                                                  const Filter* filter, size_t candidates,
                                                                  std::vector<uint8_t>* keyword_part) const {
  if (filter == nullptr) {
    // A typed null selects the SlotSet overload; a bare nullptr would fit the Filter overload
    // equally well.
    const SlotSet* all = nullptr;
    return search_hybrid(query, query_tokens, vector_weight, bm25_weight, k, all, candidates, keyword_part);
  }
  if (keyword_part != nullptr) keyword_part->clear();
  if (!is_finalized()) return {};
  const SlotSet only = matching(*filter);
  return search_hybrid(query, query_tokens, vector_weight, bm25_weight, k, &only, candidates, keyword_part);
}

// The filter is evaluated once and its set shared by all the queries.
BatchHits VectorStore::search_batch(const float* queries, size_t count, size_t k, const Filter* filter) const {
  if (!is_finalized()) return BatchHits(count);
  SlotSet only;
  if (filter != nullptr) only = matching(*filter);
  return search_batch(queries, count, k, filter != nullptr ? &only : nullptr);
}

std::vector<size_t> VectorStore::mmr_order(const std::vector<size_t>& slots, const std::vector<double>& relevance,
                                           size_t k, double lambda) const {
  std::unique_lock<std::shared_mutex> lock(search_mutex_);
  if (!is_finalized()) return {};
  // Qualified because the member of the same name would otherwise hide the free function.
  return hybridstore::mmr_order(matrix_, slots, relevance, k, lambda);
}

// Gives null before finalize. The columns are indexed by slot number, so compaction has to clear
// them.
std::shared_ptr<const FieldColumn> VectorStore::field_column(const std::string& field) const {
  if (!is_finalized()) return nullptr;
  return metadata_columns_.column(
      field, slot_count(), [this](size_t slot) { return documents_.get(slot).metadata_json; }, threads_);
}

// The set may still contain removed slots. Callers leave them out afterwards, through visible for
// searches and through stored_word for counting and removal.
SlotSet VectorStore::matching(const Filter& filter) const {
  if (!is_finalized()) return SlotSet(0);
  return metadata_columns_.select(
      filter, slot_count(), [this](size_t slot) { return documents_.get(slot).metadata_json; }, threads_);
}

// Narrows a search to slots that are stored. Null stands for all slots, so with nothing removed
// the argument comes back as it is. Otherwise the result is live_ itself or the intersection held
// in joined, which the caller must keep alive. Words 1110 and 0111 in binary join to 0110, count
// 2.
const SlotSet* VectorStore::visible(const SlotSet* only, SlotSet& joined) const {
  if (removed_count_.load() == 0) return only;
  if (only == nullptr) return &live_;
  joined = *only;
  joined.count = 0;
  for (size_t w = 0; w < joined.words.size(); ++w) {
    // Slots past the end of live_ count as removed here. Whoever adds documents after a removal
    // must therefore call sync_live, or searches would miss the new ones.
    joined.words[w] &= w < live_.words.size() ? live_.words[w] : 0;
    joined.count += static_cast<size_t>(__builtin_popcountll(joined.words[w]));
  }
  return &joined;
}

// Sets the bits of slots added since the last call and leaves earlier ones alone, so removed slots
// stay cleared. With 70 synced and 200 slots, 70 to 127 are set one by one, since their word holds
// older bits, then 128 to 191 as one word, then 192 to 199 singly.
void VectorStore::sync_live() {
  const size_t n = slot_count();
  if (live_synced_ >= n) return;
  live_.grow(n);
  size_t s = live_synced_;
  for (; s < n && s % 64 != 0; ++s) live_.insert(s);
  for (; s + 64 <= n; s += 64) {
    live_.words[s / 64] = ~uint64_t{0};  // slots never synced: none of these bits was set
    live_.count += 64;
  }
  for (; s < n; ++s) live_.insert(s);
  live_synced_ = n;
}

// Reads a document into strings of its own, which outlive the parser. It takes no slot and leaves
// the size and dimension limits to check_document.
ErrorCode VectorStore::prepare_document(simdjson::ondemand::object& document, PreparedDocument& out) {
  WriteLines write(log_);
  DocumentParts parts;
  const ErrorCode code = read_checked_document(document, out.embedding, parts);
  if (code != SUCCESS) return code;
  out.id.assign(parts.id.data(), parts.id.size());
  out.text.assign(parts.text.data(), parts.text.size());
  out.metadata_json.assign(parts.metadata_json.data(), parts.metadata_json.size());
  // Kept as an offset because the metadata has just been copied and a pointer would still refer to
  // the parser's text. It needs embedding_json to be a view inside metadata_json.
  out.embedding_begin = static_cast<size_t>(parts.embedding_json.data() - parts.metadata_json.data());
  out.embedding_length = parts.embedding_json.size();
  return SUCCESS;
}

ErrorCode VectorStore::check_parts(size_t bytes, size_t values) {
  WriteLines write(log_);
  if (const ErrorCode code = check_document_bytes(bytes); code != SUCCESS) return code;
  if (values > dimension_) {
    // The number reported is a lower bound, not the real count of values.
    error_linef("Too many embedding values: expected %zu, got at least %zu", dimension_, dimension_ + 1);
    return EMBEDDING_DIMENSION_MISMATCH;
  }
  if (values < dimension_) {
    error_linef("Embedding dimension mismatch: expected %zu, got %zu", dimension_, values);
    return EMBEDDING_DIMENSION_MISMATCH;
  }
  return SUCCESS;
}

ErrorCode VectorStore::check_document(PreparedDocument& document) {
  return check_parts(document.id.size() + document.text.size() + document.metadata_json.size(),
                     document.embedding.size());
}

ErrorCode VectorStore::check_document(const DocumentView& document) {
  return check_parts(document.id.size() + document.text.size() + document.metadata_json.size(), document.values);
}

// Brings the id index up to the current slots, starting where the last call stopped. Slots that
// share an id form a chain in slot order: for 2, 5 and 9, first is 2, last is 9, and next_same_id_
// leads from 2 to 5 to 9 and then to NO_SLOT. The map's keys are views of the stored bytes, so it
// must be dropped when those move.
void VectorStore::index_ids() {
  const size_t n = slot_count();
  if (ids_indexed_ >= n) return;
  next_same_id_.resize(n, NO_SLOT);
  for (size_t s = ids_indexed_; s < n; ++s) {
    if (is_removed(s)) continue;
    const uint32_t slot = static_cast<uint32_t>(s);
    // try_emplace leaves an existing entry as it is, so first stays the earliest slot and the new
    // one is linked behind last.
    auto [it, fresh] = ids_.try_emplace(documents_.get(s).id, IdSlots{slot, slot});
    if (!fresh) {
      next_same_id_[it->second.last] = slot;
      it->second.last = slot;
    }
  }
  ids_indexed_ = n;
}

// Returns the earliest stored document with this id. If embedding text isn't kept, the full
// metadata is built in composed and out points into it, so composed must outlive out. Without
// composed, the array in the metadata is empty.
bool VectorStore::find(std::string_view id, DocumentStrings& out, std::string* composed) {
  index_ids();
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  out = documents_.get(it->second.first);
  if (!embedding_text_ && composed != nullptr) {
    composed->clear();
    append_metadata(it->second.first, true, *composed);
    out.metadata_json = *composed;
  }
  return true;
}

bool VectorStore::contains(std::string_view id) {
  index_ids();
  return ids_.find(id) != ids_.end();
}

// Removes every document with this id; the caller must have run index_ids first. It doesn't
// compact, so upsert can go on using slot numbers between calls.
size_t VectorStore::remove_slots_of(std::string_view id) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return 0;
  // Must come before the erase: a slot not yet synced would get its bit back at the next sync_live
  // and reappear.
  sync_live();
  size_t removed = 0;
  for (uint32_t s = it->second.first; s != NO_SLOT;) {
    // Read before the link is reset, or the rest of the chain would be lost.
    const uint32_t next = next_same_id_[s];
    next_same_id_[s] = NO_SLOT;
    // The index finds the document's entries by splitting its text again, so the text must still
    // be readable.
    keywords_.remove(s, documents_.get(s).text, analyzer_.get());
    live_.erase(s);
    removed_count_.fetch_add(1);
    ++removed;
    s = next;
  }
  ids_.erase(it);
  if (removed != 0) revision_.fetch_add(1, std::memory_order_relaxed);
  return removed;
}

// Takes one slot out of its id's chain and leaves the others. From 2, 5, 9, removing 5 links 2 to
// 9, removing 9 makes 5 the last, and removing 2 makes 5 the first. Finding the predecessor walks
// the chain from its start.
void VectorStore::unlink_id(uint32_t slot) {
  if (slot >= ids_indexed_) return;  // not indexed yet: index_ids skips removed slots
  auto it = ids_.find(documents_.get(slot).id);
  if (it == ids_.end()) return;
  IdSlots& entry = it->second;
  if (entry.first == slot) {
    if (entry.last == slot) {
      ids_.erase(it);
    } else {
      entry.first = next_same_id_[slot];
    }
  } else {
    uint32_t before = entry.first;
    while (before != NO_SLOT && next_same_id_[before] != slot) before = next_same_id_[before];
    if (before == NO_SLOT) return;
    next_same_id_[before] = next_same_id_[slot];
    if (entry.last == slot) entry.last = before;
  }
  next_same_id_[slot] = NO_SLOT;
}

// Removes the matching documents and compacts after the loop, not inside it, since compaction
// would renumber the slots that hit refers to. Before finalize it removes nothing.
size_t VectorStore::remove(const Filter& filter) {
  if (!is_finalized()) return 0;
  const SlotSet hit = matching(filter);
  size_t removed = 0;
  // next_stored passes over slots already removed, which the filter may still match, so none is
  // removed or counted twice.
  for (size_t s = next_stored(0, &hit); s < slot_count(); s = next_stored(s + 1, &hit)) {
    if (removed == 0) sync_live();
    const uint32_t slot = static_cast<uint32_t>(s);
    unlink_id(slot);
    keywords_.remove(slot, documents_.get(slot).text, analyzer_.get());
    live_.erase(slot);
    removed_count_.fetch_add(1);
    ++removed;
  }
  if (removed == 0) return 0;
  revision_.fetch_add(1, std::memory_order_relaxed);
  maybe_compact();
  return removed;
}

// With a filter, an unfinalized store counts 0; without one, it gives its size.
size_t VectorStore::count(const Filter* filter) const {
  if (filter == nullptr) return size();
  if (!is_finalized()) return 0;
  const SlotSet hit = matching(*filter);
  if (removed_count_.load() == 0) return hit.count;
  size_t n = 0;
  for (size_t w = 0; w < hit.words.size(); ++w)
    n += static_cast<size_t>(__builtin_popcountll(hit.words[w] & stored_word(w)));
  return n;
}

// Gives the stored bits of slots w * 64 onwards without needing sync_live. With 70 slots synced,
// word 1 takes bits 0 to 5 from live_ and sets the rest. Bits beyond the last slot may be set too,
// so callers need their own upper bound.
uint64_t VectorStore::stored_word(size_t w) const {
  if (removed_count_.load() == 0) return ~uint64_t{0};
  const size_t lo = w * 64;
  if (lo >= live_synced_) return ~uint64_t{0};  // slots never synced are all stored
  if (lo + 64 <= live_synced_) return live_.words[w];
  return live_.words[w] | (~uint64_t{0} << (live_synced_ - lo));
}

// Finds the first stored slot at or after from, also in only if given, and returns slot_count()
// when there is none. From 70 it starts at word 1 with bits 0 to 5 masked off. The cap at n is for
// the bits stored_word sets past the last slot.
size_t VectorStore::next_stored(size_t from, const SlotSet* only) const {
  const size_t n = slot_count();
  for (size_t w = from / 64; w * 64 < n; ++w) {
    uint64_t bits = stored_word(w);
    if (only != nullptr) bits &= w < only->words.size() ? only->words[w] : 0;
    if (w == from / 64) bits &= ~uint64_t{0} << (from % 64);
    if (bits != 0) return std::min(n, w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
  }
  return n;
}

size_t VectorStore::remove(std::string_view id) {
  index_ids();
  const size_t removed = remove_slots_of(id);
  maybe_compact();
  return removed;
}

// Maps room for the next count slots without claiming them, so doc_count_ and all readers are
// unaffected.
bool VectorStore::reserve_slots(size_t count) {
  const size_t first = slot_count();
  for (size_t s = first; s < first + count; ++s) {
    if (!documents_.ensure(s) || !matrix_.ensure(s) || (quantized_ && !quantized_->ensure(s)) || !keywords_.ensure(s))
      return false;
  }
  return true;
}

// Takes all the memory a batch needs before anything visible changes; blocks[i] belongs to
// parts[i]. After a failure no slot has been claimed.
bool VectorStore::reserve(const std::vector<DocumentParts>& parts, std::vector<char*>& blocks, IndexBatch& batch) {
  if (!reserve_slots(parts.size())) return false;
  blocks.clear();
  for (const DocumentParts& p : parts) {
    char* block = document_bytes(stored_bytes(p), batch, *arena_);
    if (block == nullptr) return false;
    blocks.push_back(block);
  }
  return true;
}

namespace {

// These overloads let the upsert templates read both kinds of document, one owning its values and
// one pointing at them.
size_t values_of(const PreparedDocument& d) { return d.embedding.size(); }
size_t values_of(const DocumentView& d) { return d.values; }
const void* row_of(const PreparedDocument& d) { return d.embedding.data(); }
const void* row_of(const DocumentView& d) { return d.embedding; }

}  // namespace

// Decides which documents of a batch to store and whether they fit, without changing any document
// in the store. kept gets their positions in batch order, replacing the number of stored slots
// they push out.
template <class Document>
ErrorCode VectorStore::plan_upsert(const std::vector<Document>& documents, std::vector<size_t>& kept,
                                   size_t& replacing) {
  index_ids();
  // An id the batch repeats is stored once, as its last document: what
  // storing them one after another would leave.
  kept.clear();
  replacing = 0;
  absl::flat_hash_map<std::string_view, size_t> last;
  // Later documents overwrite earlier ones: ids a, b, a leave last[a] = 2, so kept becomes 1, 2.
  for (size_t i = 0; i < documents.size(); ++i) {
    const Document& d = documents[i];
    if (d.id.size() + d.text.size() + d.metadata_json.size() > MAX_DOCUMENT_BYTES) return DOCUMENT_TOO_LARGE;
    if (values_of(d) != dimension_) return EMBEDDING_DIMENSION_MISMATCH;
    last[d.id] = i;
  }
  for (size_t i = 0; i < documents.size(); ++i) {
    if (last[documents[i].id] != i) continue;
    kept.push_back(i);
    auto it = ids_.find(documents[i].id);
    if (it == ids_.end()) continue;
    for (uint32_t s = it->second.first; s != NO_SLOT; s = next_same_id_[s]) ++replacing;
  }
  // Room freed by the replaced documents counts. With capacity 10 and 9 stored, 3 new ones
  // replacing 2 make exactly 10 and fit.
  if (size() - replacing + kept.size() > capacity_) return STORE_CAPACITY_EXCEEDED;
  return SUCCESS;
}

// A trial run of upsert's first step. The answer holds as long as the store doesn't change in
// between.
ErrorCode VectorStore::check_upsert(const std::vector<PreparedDocument>& documents) {
  if (documents.empty()) return SUCCESS;
  std::vector<size_t> kept;
  size_t replacing = 0;
  return plan_upsert(documents, kept, replacing);
}

// Until thaw_slots, documents can still be removed but no slot is renumbered, as compaction waits.
void VectorStore::freeze_slots() {
  frozen_ = true;
  keywords_.hold_marks();
}

// The flag is lowered first, since maybe_compact returns at once while it is up. The marks held
// back name slots by number, so they are applied before a compaction can change the numbers.
void VectorStore::thaw_slots() {
  if (!frozen_) return;
  frozen_ = false;
  for (uint32_t slot : keywords_.release_marks())
    keywords_.mark_removed(slot, documents_.get(slot).text, analyzer_.get());
  maybe_compact();
}

ErrorCode VectorStore::upsert(std::vector<PreparedDocument>& documents, UpsertCounts& counts) {
  return upsert_documents(documents, counts);
}

ErrorCode VectorStore::upsert(const std::vector<DocumentView>& documents, UpsertCounts& counts) {
  return upsert_documents(documents, counts);
}

// Replaces or adds a batch in stages: plan it, take all slots and bytes, remove the old versions,
// compact if needed, copy and index the new ones, then raise the count slot by slot. Failures
// expected in use, such as no room or a wrong dimension, come in the first two stages, before any
// document is removed.
template <class Document>
ErrorCode VectorStore::upsert_documents(const std::vector<Document>& documents, UpsertCounts& counts) {
  counts = UpsertCounts{};
  if (documents.empty()) return SUCCESS;
  // Checked before anything changes, so that a refused batch leaves no trace.
  std::vector<size_t> kept;
  size_t replacing = 0;
  if (const ErrorCode code = plan_upsert(documents, kept, replacing); code != SUCCESS) return code;

  std::vector<DocumentParts> parts;
  parts.reserve(kept.size());
  for (size_t i : kept) {
    const Document& d = documents[i];
    parts.push_back({std::string_view(d.id), std::string_view(d.text), std::string_view(d.metadata_json),
                     std::string_view(d.metadata_json).substr(d.embedding_begin, d.embedding_length)});
  }
  // The batch's slots and bytes are taken before anything changes, and
  // nothing moves them after: when the slots would pass the capacity, the
  // documents replaced are compacted away first, into memory taken with the
  // batch's.
  IndexBatch batch;
  std::vector<char*> blocks;
  CompactionRoom room;
  // Removed slots still take up numbers until compaction, so a batch that plan_upsert let through
  // may not fit yet. With capacity 10, 10 slots and 1 of them removed, one new document needs
  // this.
  const bool compacting = slot_count() + kept.size() > capacity_;
  if (compacting && frozen_) throw std::logic_error("upsert: the store must compact but its slots are frozen");
  if (compacting) {
    // The slots about to be replaced must not get room among the survivors. They are sorted
    // because take_compaction_room matches them with a single forward walk.
    std::vector<uint32_t> dropping;
    for (size_t i : kept) {
      auto it = ids_.find(documents[i].id);
      if (it == ids_.end()) continue;
      for (uint32_t s = it->second.first; s != NO_SLOT; s = next_same_id_[s]) dropping.push_back(s);
    }
    std::sort(dropping.begin(), dropping.end());
    if (!take_compaction_room(dropping, parts, room)) return MEMORY_ALLOCATION_FAILED;
  } else if (!reserve(parts, blocks, batch)) {
    return MEMORY_ALLOCATION_FAILED;
  }
  // From here on the old versions are gone, which is why memory had to be taken first.
  for (size_t i : kept) counts.replaced += remove_slots_of(documents[i].id);
  if (compacting) {
    compact_into(room);
    // Compaction empties the id index; it is rebuilt here before the new documents are entered in
    // it.
    index_ids();
    blocks = std::move(room.batch);
    // The chunks of the batch's slots were mapped before the compaction gave
    // them back: mapping them again takes no more than it freed.
    if (!reserve_slots(parts.size())) {
      if (removed_count_.load() != 0) sync_live();
      return MEMORY_ALLOCATION_FAILED;
    }
  }

  // Each document's bytes, row and index entry first, into the room and the slots taken (a large batch in
  // runs of slots on the store's threads, each run's index entries kept apart and merged in slot order,
  // as one thread would have made them); then each document takes its slot, in order.
  const size_t first = slot_count(), n = kept.size();
  for (size_t k = 0; k < n; ++k) {
    if (first + k >= capacity_ || !ensure_slot(first + k)) {  // not with its slots reserved
      if (removed_count_.load() != 0) sync_live();
      return first + k >= capacity_ ? STORE_CAPACITY_EXCEEDED : MEMORY_ALLOCATION_FAILED;
    }
  }
  const size_t row_bytes = dimension_ * sizeof(float);
  // On a finalized store new rows must be scaled as well. That is done during the copy if no
  // scaling needs recording, otherwise below, one slot after another. Before finalize the rows
  // keep the values given.
  const bool scale_here = is_finalized() && embedding_text_;
  std::vector<StoredBytes> stored(n);
  // Atomic because copies on several threads may report a refusal.
  std::atomic<ErrorCode> refused{SUCCESS};
  // Copies documents begin to end - 1 of those kept. It writes just to their own slots and blocks
  // and to the batch passed in, so calls on separate ranges can run at once.
  const auto copy = [&](size_t begin, size_t end, IndexBatch& into) {
    for (size_t k = begin; k < end; ++k) {
      if (const ErrorCode code = copy_document(parts[k], into, stored[k], blocks[k]); code != SUCCESS) {
        refused.store(code);
        return;
      }
      if (row_bytes != 0) {
        // k is a position among the kept documents, as in parts, blocks and stored; the caller's
        // list needs kept[k].
        std::memcpy(matrix_.row(first + k), row_of(documents[kept[k]]), row_bytes);
        if (scale_here) scale_to_unit_length(matrix_.row(first + k), dimension_, NORM_EPSILON);
      }
      const StoredBytes& b = stored[k];
      keywords_.index(first + k, std::string_view(b.block + b.id_length + 1, b.text_length), analyzer_.get(),
                      into.keywords_);
    }
  };
  size_t bytes = n * row_bytes;
  for (const DocumentParts& p : parts) bytes += p.id.size() + p.text.size() + p.metadata_json.size();
  const unsigned workers = bytes >= PARALLEL_COPY_BYTES ? static_cast<unsigned>(std::min<size_t>(threads_, n)) : 1;
  // Up to eight runs for each worker even out documents of different lengths. With 100 documents
  // and 2 workers there are 16 runs, the first covering 0 to 5 and the fourth 18 to 24. Each has
  // its own batch, so no index entries are shared between threads.
  std::vector<IndexBatch> runs(workers > 1 ? std::min<size_t>(n, size_t{workers} * 8) : 0);
  if (workers > 1)
    parallel_for(runs.size(), workers,
                 [&](size_t c, unsigned) { copy(c * n / runs.size(), (c + 1) * n / runs.size(), runs[c]); });
  else
    copy(0, n, batch);
  if (refused.load() != SUCCESS) {  // not once the batch was checked; nothing stored, kept consistent all the same
    if (removed_count_.load() != 0) sync_live();
    return refused.load();
  }
  for (size_t k = 0; k < n; ++k) {
    const size_t slot = first + k;
    // One change at a time: nothing else claims slots meanwhile.
    if (doc_count_.load() != slot) throw std::logic_error("an upsert's slot taken by another document");
    doc_count_.store(slot + 1);
    documents_.set(slot, stored[k].block, stored[k].id_length, stored[k].text_length, stored[k].metadata_length);
    documents_.set_span(slot, stored[k].span);
    if (is_finalized()) {
      // Scaling must come before the codes are updated, because they are made from the scaled row.
      if (!embedding_text_) originals_.scale_and_record_row(matrix_, slot, NORM_EPSILON);
      if (quantized_ && !quantized_->update_row(slot, matrix_.row(slot))) throw std::bad_alloc();
    }
    next_same_id_.resize(slot + 1, NO_SLOT);
    // The key is a view of the stored id, not of the caller's string. Old versions were removed
    // and each id is kept once, so the entry is new and its chain has one slot.
    ids_.try_emplace(documents_.get(slot).id, IdSlots{static_cast<uint32_t>(slot), static_cast<uint32_t>(slot)});
    ids_indexed_ = slot + 1;
    ++counts.added;
  }
  // Merged in run order, which is slot order.
  for (IndexBatch& run : runs) merge_batch(run);
  merge_batch(batch);
  // Once something is removed, a slot without a bit in live_ counts as removed in searches, so the
  // new slots need theirs now.
  if (removed_count_.load() != 0) sync_live();
  maybe_compact();
  return SUCCESS;
}

// With 800 slots, 100 removed documents are left in place and 101 start a compaction. Slot numbers
// held by a caller are no longer valid after one.
void VectorStore::maybe_compact() {
  if (frozen_) return;  // thaw_slots comes back here
  const size_t removed = removed_count_.load();
  if (removed != 0 && removed * COMPACT_SHARE_DIVISOR > slot_count()) compact();
}

// Takes room for every document that stays, then for the batch, before anything is dropped.
// dropping must be sorted and lists stored slots about to be removed. On failure the new arena
// goes away with room and the documents stay where they were.
bool VectorStore::take_compaction_room(const std::vector<uint32_t>& dropping, const std::vector<DocumentParts>& parts,
                                       CompactionRoom& room) {
  // Compaction moves rows: a mapped file's are copied first, before any change.
  if (!unmap_rows()) return false;
  sync_live();
  room.arena = std::make_shared<ArenaAllocator>();
  room.survivors.clear();
  room.batch.clear();
  // Used for its room bookkeeping alone, here over the new arena; no document is indexed into it.
  IndexBatch taking;
  const size_t n = slot_count();
  size_t next_dropped = 0;
  for (size_t s = 0; s < n; ++s) {
    if (is_removed(s)) continue;
    // One cursor is enough because both the slots and dropping ascend.
    if (next_dropped < dropping.size() && dropping[next_dropped] == s) {
      ++next_dropped;
      continue;
    }
    const DocumentStrings d = documents_.get(s);
    char* p = document_bytes(d.id.size() + d.text.size() + d.metadata_json.size() + 3, taking, *room.arena);
    if (p == nullptr) return false;
    room.survivors.push_back(p);
  }
  for (const DocumentParts& part : parts) {
    char* p = document_bytes(stored_bytes(part), taking, *room.arena);
    if (p == nullptr) return false;
    room.batch.push_back(p);
  }
  return true;
}

// Rows, codes and keyword lists taken from a mapped file become the store's own, since compaction
// writes to them. Document bytes are just read from the old arena and can stay mapped.
bool VectorStore::unmap_rows() {
  if (mapping_ == nullptr) return true;
  return matrix_.privatize() && (!quantized_ || quantized_->privatize()) && keywords_.own_all();
}

// Compacts whatever the share of removed documents. Out of memory is thrown before any document
// has moved.
void VectorStore::compact() {
  if (removed_count_.load() == 0) return;
  if (frozen_) throw std::logic_error("compact: the store's slots are frozen");
  CompactionRoom room;
  if (!take_compaction_room({}, {}, room)) throw std::bad_alloc();
  compact_into(room);
}

// Moves the survivors down into consecutive slots, using memory taken earlier. The removed
// documents must be exactly those room was taken without, as its blocks are sized for the others
// in slot order.
void VectorStore::compact_into(CompactionRoom& room) {
  sync_live();
  const size_t n = slot_count();
  // Maps old slots to new ones. With slots 0 to 3 and slot 1 removed it holds 0, NO_SLOT, 1, 2.
  std::vector<uint32_t> to(n, NO_SLOT);
  size_t count = 0;
  for (size_t s = 0; s < n; ++s) {
    if (!is_removed(s)) to[s] = static_cast<uint32_t>(count++);
  }
  if (count != room.survivors.size()) throw std::logic_error("compaction room taken for other documents");
  // The bytes of the documents kept move to the room's arena, in slot order;
  // the old one lives on while result strings still point into it.
  const size_t row_bytes = dimension_ * sizeof(float);
  // Going upwards is what makes the move in place work: to[s] is at most s, so the slot written
  // has been moved already or was dropped.
  for (size_t s = 0; s < n; ++s) {
    if (to[s] == NO_SLOT) continue;
    const DocumentStrings d = documents_.get(s);
    char* p = room.survivors[to[s]];
    // One copy takes the whole document, because id, text, metadata and their three zero bytes lie
    // together from the start of the id.
    std::memcpy(p, d.id.data(), d.id.size() + d.text.size() + d.metadata_json.size() + 3);
    documents_.set(to[s], p, d.id.size(), d.text.size(), d.metadata_json.size());
    documents_.set_span(to[s], documents_.span(s));
    if (to[s] != s && row_bytes != 0) std::memmove(matrix_.row(to[s]), matrix_.row(s), row_bytes);
  }
  keywords_.compact(to, count, threads_);
  originals_.compact(to, count);
  matrix_.release_from(count);
  // The codes are built anew from the moved rows rather than moved themselves. Before finalize
  // there are none to rebuild.
  if (quantized_ && is_finalized() && !quantized_->build(matrix_, count, threads_)) throw std::bad_alloc();
  documents_.release_from(count);
  arena_ = room.arena;
  ++byte_generation_;
  revision_.fetch_add(1, std::memory_order_relaxed);
  // Lowered after rows, documents and index are in place.
  doc_count_.store(count);
  removed_count_.store(0);
  live_ = SlotSet();
  live_synced_ = 0;
  // The keys are views into the old arena, so the map can't be kept. Swapping with an empty one
  // also frees its table, as clear might not.
  absl::flat_hash_map<std::string_view, IdSlots>().swap(ids_);
  std::vector<uint32_t>().swap(next_same_id_);
  ids_indexed_ = 0;
  // Cached columns are indexed by the old slot numbers and would give filters wrong answers.
  metadata_columns_.clear();
  // Nothing reads the mapping now but the old arena, while result strings hold it.
  mapping_.reset();
  // The index's old lists are free now but stay in malloc's arenas; hand
  // those pages back rather than keep them beside the store.
  malloc_trim(0);
}

StoreStats VectorStore::stats() const {
  StoreStats s;
  s.documents = size();
  s.removed_documents = removed_count();
  s.terms = keywords_.term_count();
  s.embedding_bytes = matrix_.resident_bytes(slot_count()) +
                      (quantized_ ? quantized_->resident_bytes(slot_count()) : 0) + originals_.memory_bytes();
  s.document_bytes = arena_->bytes_used() + documents_.resident_bytes(slot_count());
  s.keyword_bytes = keywords_.memory_bytes() + bm25_scratch_.memory_bytes();
  s.filter_column_bytes = metadata_columns_.memory_bytes();
  // The last mapped chunk may be partly used, so the row count is capped: 2 mapped chunks of 1000
  // rows with 1500 slots count as 1500 rows.
  const size_t rows = std::min(slot_count(), matrix_.adopted() * matrix_.chunk_rows());
  // The codes' share is a row's stride plus three floats kept beside it.
  s.mapped_bytes = rows * dimension_ * sizeof(float) + arena_->adopted_bytes() +
                   keywords_.viewed_postings() * sizeof(Posting) +
                   (quantized_ ? std::min(slot_count(), quantized_->adopted() * quantized_->chunk_rows()) *
                                     (quantized_->stride() + 3 * sizeof(float))
                               : 0);
  return s;
}

// Before finalize every slot gets an empty range: the offsets are all 0, one more than there are
// slots, so callers can read the result the same way.
MatchedTerms VectorStore::matched_terms(const std::vector<std::string>& query_terms,
                                        const std::vector<size_t>& slots) const {
  if (!is_finalized()) {
    MatchedTerms none;
    none.offsets.assign(slots.size() + 1, 0);
    return none;
  }
  return hybridstore::matched_terms(keywords_, query_terms, slots);
}

size_t VectorStore::memory_bytes() const {
  // The pages that rows and slots in use have written, rather than whole
  // chunks: a chunk's untouched pages cost nothing.
  const StoreStats s = stats();
  // mapped_bytes is left out of the sum; stats reports it separately.
  return s.embedding_bytes + s.document_bytes + s.keyword_bytes + s.filter_column_bytes;
}

}  // namespace hybridstore
