/*
 * Turns one parsed JSON document into a stored row and its search postings, and holds the JSON
 * writers and error tables around that. The add_document overloads meet in add_document_impl,
 * which validates the fields, copies them into one arena block, claims a slot through doc_count
 * and then indexes the text. Without a batch the postings go straight into the shared maps; with
 * one they collect in the caller's IndexBatch until merge_batch adds them, so a batch has to be
 * merged before its documents' terms can be found there. Threads share the slot counter, the
 * text_field choice, the term maps and the token totals.
 */
#include "ingestion.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "error_lines.h"
#include "json_check.h"
#include "tokenizer.h"
#include "vector_store.h"

static_assert(simdjson::NUM_ERROR_CODES == 32,
              "the translation table below expects simdjson's 32 error codes; revisit it for this simdjson");

namespace {

// Indexed by the numeric value of ErrorCode, so the order of the strings has to follow that enum.
// Entry 0 is also the fallback for values that have no message.
const char* const MESSAGES[40] = {
    "Unknown error",
    "Memory allocation failed",
    "Embedding dimension mismatch",
    "Required field missing",
    "Wrong field type",
    "Store must be finalized before searching",
    "Store already finalized, cannot add more documents",
    "Store capacity exceeded",
    "JSON parsing error",
    "File I/O error",
    "Unknown error",
    "JSON parser capacity exceeded",
    "JSON tape error",
    "JSON depth error",
    "JSON string error",
    "JSON 'true' atom error",
    "JSON 'false' atom error",
    "JSON 'null' atom error",
    "JSON number error",
    "JSON UTF-8 error",
    "JSON parser uninitialized",
    "JSON document empty",
    "JSON unescaped characters",
    "JSON unclosed string",
    "JSON unsupported architecture",
    "JSON incorrect type",
    "JSON number out of range",
    "JSON index out of bounds",
    "JSON field not found",
    "JSON I/O error",
    "JSON invalid pointer",
    "JSON invalid URI fragment",
    "JSON unexpected error",
    "JSON parser in use",
    "JSON out of order iteration",
    "JSON insufficient padding",
    "JSON incomplete array or object",
    "JSON scalar document as value",
    "JSON out of bounds",
    "JSON trailing content",
};

// Indexed by simdjson::error_code.
const uint8_t TRANSLATION[32] = {
    SUCCESS,                  JSON_CAPACITY,
    MEMORY_ALLOCATION_FAILED, JSON_TAPE_ERROR,
    JSON_DEPTH_ERROR,         JSON_STRING_ERROR,
    JSON_T_ATOM_ERROR,        JSON_F_ATOM_ERROR,
    JSON_N_ATOM_ERROR,        JSON_NUMBER_ERROR,
    JSON_PARSING_ERROR,       JSON_UTF8_ERROR,
    JSON_UNINITIALIZED,       JSON_EMPTY,
    JSON_UNESCAPED_CHARS,     JSON_UNCLOSED_STRING,
    JSON_UNSUPPORTED_ARCHITECTURE, JSON_INCORRECT_TYPE,
    JSON_NUMBER_OUT_OF_RANGE, JSON_INDEX_OUT_OF_BOUNDS,
    JSON_NO_SUCH_FIELD,       JSON_IO_ERROR,
    JSON_INVALID_JSON_POINTER, JSON_INVALID_URI_FRAGMENT,
    JSON_UNEXPECTED_ERROR,    JSON_PARSER_IN_USE,
    JSON_OUT_OF_ORDER_ITERATION, JSON_INSUFFICIENT_PADDING,
    JSON_INCOMPLETE_ARRAY_OR_OBJECT, JSON_SCALAR_DOCUMENT_AS_VALUE,
    JSON_OUT_OF_BOUNDS,       JSON_TRAILING_CONTENT,
};

void report(const char* line) { hybridstore::error_line(line); }

// The largest embedding an arena block can hold; reserving more is pointless.
constexpr size_t MAX_EMBEDDING_VALUES = ArenaAllocator::BLOCK_SIZE / sizeof(float);

}  // namespace

const char* error_message(ErrorCode code) {
  // The unsigned cast turns a negative code into a huge number, so the one upper bound rejects it
  // too: -1 becomes 4294967295 and gets MESSAGES[0].
  const uint32_t c = static_cast<uint32_t>(code);
  if (c == 0 || c >= 40) return MESSAGES[0];
  return MESSAGES[c];
}

ErrorCode to_error_code(simdjson::error_code error) {
  const int e = static_cast<int>(error);
  // Checked before the lookup because the table has exactly 32 entries; a value outside it is
  // reported as a general parsing error.
  if (e < 0 || e >= 32) return JSON_PARSING_ERROR;
  return static_cast<ErrorCode>(TRANSLATION[e]);
}

void append_json_string(std::string& out, std::string_view s) {
  static const char HEX[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Escapes id and text but inserts others verbatim, so others must already be valid JSON members
// without a leading comma or enclosing braces.
std::string compose_document_json(std::string_view id, std::string_view text, const std::vector<double>& embedding,
                                  std::string_view others) {
  std::string json;
  // An estimate that saves regrowth, not a limit: 0.5 prints as 0.500000, which takes nine bytes
  // with its comma.
  json.reserve(48 + id.size() + text.size() + embedding.size() * 10 + others.size());
  json += "{\"id\":\"";
  append_json_string(json, id);
  json += "\",\"text\":\"";
  append_json_string(json, text);
  json += "\",\"metadata\":{\"embedding\":[";
  // "%f" of the largest double has 309 integer digits.
  char number[512];
  for (size_t i = 0; i < embedding.size(); ++i) {
    if (i != 0) json.push_back(',');
    // Sign, 309 digits, point and six decimals make 317 characters at most, so the output is not
    // cut short and n is the length actually written.
    const int n = std::snprintf(number, sizeof number, "%f", embedding[i]);
    json.append(number, static_cast<size_t>(n));
  }
  json += "]";
  if (!others.empty()) {
    json.push_back(',');
    json.append(others.data(), others.size());
  }
  json += "}}";
  return json;
}

ErrorCode VectorStore::add_document(simdjson::ondemand::document& document) {
  simdjson::ondemand::object object;
  auto error = document.get_object().get(object);
  if (error) return to_error_code(error);
  return add_document(object);
}

ErrorCode VectorStore::add_document(simdjson::ondemand::object& document) { return add_document_impl(document, nullptr); }

ErrorCode VectorStore::add_document(simdjson::ondemand::object& document, IndexBatch& batch) {
  return add_document_impl(document, &batch);
}

// Every check on the document's content comes before the arena allocation and the slot claim, so a
// document refused for its content uses up neither. The string views read on the way belong to the
// parser, which is why they are copied into the block before the entry is stored.
ErrorCode VectorStore::add_document_impl(simdjson::ondemand::object& document, IndexBatch* batch) {
  using simdjson::NO_SUCH_FIELD;
  if (finalized.load()) return STORE_ALREADY_FINALIZED;

  // Id.
  std::string_view id;
  {
    auto field = document.find_field_unordered("id");
    if (field.error() == NO_SUCH_FIELD) {
      report("Missing required field 'id'");
      return JSON_NO_SUCH_FIELD;
    }
    if (auto e = field.get_string().get(id)) return to_error_code(e);
  }

  // Text, under the member that the store's first document decided.
  std::string_view text;
  {
    const int decided = text_field.load();
    if (decided == 0) {
      auto field = document.find_field_unordered("text");
      if (field.error() == simdjson::SUCCESS) {
        if (auto e = field.get_string().get(text)) return to_error_code(e);
        int expected = 0;
        // The exchange succeeds only while the choice is still 0, so when several threads get here
        // together the first one decides and the others leave its value in place.
        text_field.compare_exchange_strong(expected, 1);
      } else if (field.error() != NO_SUCH_FIELD) {
        // Only a missing "text" leads on to "content"; any other error ends the document here.
        return to_error_code(field.error());
      } else {
        auto content = document.find_field_unordered("content");
        if (content.error() == NO_SUCH_FIELD) {
          report("Missing required field 'text' or 'content'");
          return JSON_NO_SUCH_FIELD;
        }
        if (auto e = content.get_string().get(text)) return to_error_code(e);
        int expected = 0;
        text_field.compare_exchange_strong(expected, 2);
      }
    } else {
      // Once decided, the other member is not tried: with a choice of 2, a document that has only
      // "text" is refused.
      const bool want_text = decided == 1;
      auto field = document.find_field_unordered(want_text ? "text" : "content");
      if (field.error() == NO_SUCH_FIELD) {
        report(want_text ? "Missing required field 'text' (detected from first document)"
                         : "Missing required field 'content' (detected from first document)");
        return JSON_NO_SUCH_FIELD;
      }
      if (auto e = field.get_string().get(text)) return to_error_code(e);
    }
  }

  // Metadata and its embedding.
  simdjson::ondemand::object metadata;
  {
    auto field = document.find_field_unordered("metadata");
    if (field.error() == NO_SUCH_FIELD) {
      report("Missing required field 'metadata'");
      return JSON_NO_SUCH_FIELD;
    }
    if (auto e = field.get_object().get(metadata)) return to_error_code(e);
  }

  // Kept per thread so that its capacity carries over from one document to the next; it must be
  // cleared first, as it still holds the previous embedding.
  static thread_local std::vector<float> scratch;
  scratch.clear();
  scratch.reserve(std::min(dimension, MAX_EMBEDDING_VALUES));
  {
    auto field = metadata.find_field_unordered("embedding");
    if (field.error() == NO_SUCH_FIELD) {
      report("Missing required field 'embedding' inside 'metadata'");
      return JSON_NO_SUCH_FIELD;
    }
    simdjson::ondemand::array values;
    if (auto e = field.get_array().get(values)) return to_error_code(e);
    for (auto element : values) {
      double v;
      if (auto e = element.get_double().get(v)) return to_error_code(e);
      // Tested before the push, so scratch never exceeds dimension and an overlong array stops at
      // its first extra value. With dimension 3, the fourth value reports "at least 4", the rest
      // being uncounted.
      if (scratch.size() >= dimension) {
        hybridstore::error_linef("Too many embedding values: expected %zu, got at least %zu", dimension,
                     scratch.size() + 1);
        return EMBEDDING_DIMENSION_MISMATCH;
      }
      scratch.push_back(static_cast<float>(v));
    }
    if (scratch.size() < dimension) {
      hybridstore::error_linef("Wrong embedding dimension: expected %zu, got %zu", dimension, scratch.size());
      return EMBEDDING_DIMENSION_MISMATCH;
    }
  }

  std::string_view metadata_json;
  // The object's source text, embedding included. Taken after the embedding has been read, because
  // raw_json moves the parser past the whole object.
  if (auto e = metadata.raw_json().get(metadata_json)) return to_error_code(e);
  // Callers parse metadata_json again; it must be JSON throughout.
  if (auto e = hybridstore::check_metadata_json(metadata_json)) return to_error_code(e);

  // One block: floats, then id, text and metadata, each followed by a NUL.
  const size_t float_bytes = dimension * sizeof(float);
  // The 3 is for the NULs. With dimension 4, a 2-byte id, a 5-byte text and 30 bytes of metadata
  // the block has 16+2+5+30+3 = 56 bytes: id at 16, text at 19, metadata at 25, last NUL at 55.
  const size_t block_size = float_bytes + id.size() + text.size() + metadata_json.size() + 3;
  // The modulo maps any batch arena number onto an existing arena, so arenas must not be empty.
  ArenaAllocator& arena = batch ? *arenas[batch->arena % arenas.size()] : arena_for_this_thread();
  auto* block = static_cast<char*>(arena.allocate(block_size, 64));
  if (block == nullptr) return MEMORY_ALLOCATION_FAILED;
  if (float_bytes != 0) std::memcpy(block, scratch.data(), float_bytes);  // a store of dimension 0 has no floats
  char* p = block + float_bytes;
  // Copies s to p and moves p past the NUL; the returned view leaves the NUL out. The calls below
  // must therefore add up to block_size.
  auto put = [&p](std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    const char* start = p;
    p += s.size();
    *p++ = '\0';
    return std::string_view(start, s.size());
  };
  DocumentEntry entry;
  entry.embedding = reinterpret_cast<float*>(block);
  entry.id = put(id);
  entry.text = put(text);
  entry.metadata_json = put(metadata_json);

  // The atomic increment gives each thread a slot of its own, so the entry is written without a
  // lock. Only claims past the end are taken back here, which leaves the slots already handed out
  // counted.
  const size_t slot = doc_count.fetch_add(1);
  if (slot >= entries.size()) {
    doc_count.fetch_sub(1);
    return STORE_CAPACITY_EXCEEDED;
  }

  // Stored before indexing, which allocates: a slot that is counted never
  // stays empty, even if indexing throws.
  DocumentEntry& stored = entries[slot];
  stored = std::move(entry);
  index_document(stored, slot, batch);
  return SUCCESS;
}

// Counts lower-cased terms, so "The cat the" gives the:2 and cat:1, with a length of 3 and 2
// distinct terms. The length and frequencies stay in the entry; the postings go to the batch or to
// the shared maps.
void VectorStore::index_document(DocumentEntry& entry, size_t slot, IndexBatch* batch) {
  size_t length = 0;
  std::string term;
  // English averages five to six bytes a token; most tokens repeat.
  entry.term_freqs.reserve(entry.text.size() / 8 + 1);
  SimpleTokenizer::for_each_token(entry.text, [&](std::string_view token) {
    term.assign(token.data(), token.size());
    SimpleTokenizer::to_lower_ascii(term);
    ++entry.term_freqs[term];
    ++length;
  });
  entry.doc_length = length;
  if (batch != nullptr) {
    batch->tokens += length;
    batch->distinct += entry.term_freqs.size();
    ++batch->documents_;
    // Walking the distinct terms adds the slot once per term, however often the term occurs. The
    // length of a batch list is thus its document count, which merge_batch relies on.
    for (const auto& kv : entry.term_freqs) batch->postings[kv.first].push_back(slot);
    return;
  }
  total_tokens.fetch_add(length);
  distinct_terms_indexed.fetch_add(entry.term_freqs.size());

  // The posting list and the document count of a term are updated in step, each growing by one for
  // this document.
  for (const auto& kv : entry.term_freqs) {
    inverted_index.find_or_insert(
        kv.first, [slot](std::vector<size_t>& list) { list.push_back(slot); },
        [slot] { return std::vector<size_t>{slot}; });
    doc_freqs.find_or_insert(
        kv.first, [](int& count) { ++count; }, [] { return 1; });
  }
}

void VectorStore::merge_batch(IndexBatch& batch) {
  // Group the batch's terms by submap (both maps split keys alike), then take
  // each submap's lock once.
  constexpr size_t SUBMAPS = ShardedMap<int>::SUBMAP_COUNT;
  // Points into batch.postings, which must not gain or lose terms until the merge is done.
  std::vector<std::pair<const std::string, std::vector<size_t>>*> by_submap[SUBMAPS];
  for (auto& kv : batch.postings) by_submap[inverted_index.submap_of(kv.first)].push_back(&kv);
  for (size_t i = 0; i < SUBMAPS; ++i) {
    if (by_submap[i].empty()) continue;
    // Has to run before the inverted index step, which may move the slot lists away and leave
    // their sizes at zero.
    doc_freqs.with_submap(i, [&](auto& map) {
      for (auto* kv : by_submap[i]) map[kv->first] += static_cast<int>(kv->second.size());
    });
    inverted_index.with_submap(i, [&](auto& map) {
      for (auto* kv : by_submap[i]) {
        auto [it, inserted] = map.try_emplace(kv->first);
        // A new term takes over the batch's list without copying. Otherwise the slots are
        // appended: [0,4] and [7,9] become [0,4,7,9], in the order batches are merged, which need
        // not be slot order.
        if (inserted) it->second = std::move(kv->second);
        else it->second.insert(it->second.end(), kv->second.begin(), kv->second.end());
      }
    });
  }
  total_tokens.fetch_add(batch.tokens);
  distinct_terms_indexed.fetch_add(batch.distinct);
  // Emptied and zeroed so that the batch can be filled again without counting anything twice.
  batch.postings.clear();
  batch.tokens = batch.distinct = batch.documents_ = 0;
}
