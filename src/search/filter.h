// Metadata filters: a tree of conditions on metadata members (top-level
// properties, or nested ones by dotted path), evaluated over per-field columns
// taken from the stored metadata JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "columns/slot_set.h"

namespace hybridstore {

struct FilterValue {
  enum class Type : uint8_t { String, Number, Boolean };
  Type type = Type::Number;
  double number = 0;
  bool boolean = false;
  std::string text;

  static FilterValue of_string(std::string s);
  static FilterValue of_number(double x);
  static FilterValue of_boolean(bool b);
};

enum class FilterOp : uint8_t { Eq, Ne, In, Nin, Gt, Gte, Lt, Lte, Prefix, All, Size, Exists };

// The operator written as "$eq", "$gt", ...; false for any other name.
bool filter_op_from_name(std::string_view name, FilterOp& op);
const char* filter_op_name(FilterOp op);

// A field names a member: the top-level property of that name where the
// document has one (even holding null), else, for a name with dots, the member
// its dot-separated parts reach through nested objects (never through arrays).
// A document lacking the member, or holding null or an object there, never
// matches $eq, $in, a range or $prefix; it does match $ne and $nin. On an array,
// $eq, $in, ranges and $prefix hold when they hold for an element that is a
// string, number or boolean, $ne and $nin when $eq and $in do not; $all (every
// operand is an element) and $size (the element count) hold on arrays only.
// $exists is whether the member is there at all (null counts). Ranges compare
// numbers with numbers and strings with strings (byte order), nothing else;
// $prefix compares bytes. Field names and string operands are the UTF-8 of
// JavaScript strings, with any surrogate lacking its partner as WTF-8 (see
// decode_json_string).
struct Filter {
  enum class Kind : uint8_t { All, Any, Not, Condition };
  Kind kind = Kind::All;
  // All, Any: all of none is everything, any of none nothing; Not: one child, negated.
  std::vector<Filter> children;
  std::string field;  // Condition
  FilterOp op = FilterOp::Eq;
  // One, or the list of $in / $nin / $all; $size's count and $exists's boolean too.
  std::vector<FilterValue> operands;
  // More operands of $in / $nin / $all, as a long list is read (without an object
  // each): numbers, and strings side by side, the i-th ending at packed_ends[i].
  std::vector<double> packed_numbers;
  std::string packed_strings;
  std::vector<uint32_t> packed_ends;

  static Filter all(std::vector<Filter> children);
  static Filter any(std::vector<Filter> children);
  static Filter negation(Filter child);
  static Filter condition(std::string field, FilterOp op, std::vector<FilterValue> operands);
  static Filter equals(std::string field, FilterValue value);
};

// The value of one metadata member for every slot of a finalized store.
// Slots at or beyond kinds.size() lack the member: a member no document has is
// an empty column.
struct FieldColumn {
  // Other: null, an object, or (as an element) an array.
  enum class Kind : uint8_t { Missing, String, Number, Boolean, Other, Array };
  std::vector<Kind> kinds;
  // The number; 0 or 1; the string's index in `strings`; or the array's index.
  std::vector<double> values;
  std::vector<std::string> strings;
  absl::flat_hash_map<std::string, uint32_t> string_ids;
  // The i-th array, at slot array_slots[i] (arrays come in slot order), has
  // the elements from array_starts[i] to array_starts[i + 1], as kinds and
  // values above (never Array or Missing).
  std::vector<uint64_t> array_slots;
  std::vector<uint64_t> array_starts;
  std::vector<Kind> element_kinds;
  std::vector<double> element_values;
  // The arrays holding each string id as an element, then false, then true,
  // then each distinct number (its key past those in number_keys, -0 as 0):
  // postings[posting_starts[key] .. posting_starts[key + 1]) are their
  // indices, ascending (an array holding it twice is there twice).
  std::vector<uint64_t> posting_starts;
  std::vector<uint32_t> postings;
  absl::flat_hash_map<double, uint32_t> number_keys;
  size_t scalars = 0;  // slots holding a string, number or boolean (not in an array)
  size_t slots = 0;    // the slots read; kinds and values stay empty while all of them lack the field

  size_t memory_bytes() const;
  size_t array_count() const { return array_starts.empty() ? 0 : array_starts.size() - 1; }
  // Counts the scalars and indexes the arrays' elements, once the column is read.
  void index();
};

// Columns of the fields filters have used, each extracted on first use and
// kept while they fit in the memory limit; beyond it the least recently used
// are dropped (and extracted again when next used). Safe to use from several
// threads at once.
class MetadataColumns {
public:
  using MetadataOf = std::function<std::string_view(size_t slot)>;

  static constexpr size_t DEFAULT_MEMORY_LIMIT = size_t{256} << 20;

  // The slots in [0, slots) whose metadata (a JSON object's text) passes the
  // filter. A slot's metadata must be the same on every call; `slots` may grow. A field's
  // first use reads every document's metadata on at most `threads` threads
  // (0: every hardware thread).
  SlotSet select(const Filter& filter, size_t slots, const MetadataOf& metadata_of, unsigned threads = 0) const;

  // The column of one field over slots [0, slots), extracted or brought up
  // to date as select would, to read slot by slot.
  std::shared_ptr<const FieldColumn> column(const std::string& field, size_t slots, const MetadataOf& metadata_of,
                                            unsigned threads = 0) const;

  // Forgets every column: for when slots are renumbered.
  void clear();
  // The most bytes the kept columns may hold once a select has ended; the
  // columns one filter needs are held for its evaluation even beyond it.
  void set_memory_limit(size_t bytes);
  size_t memory_limit() const;

  size_t memory_bytes() const;
  size_t field_count() const;

private:
  // Reads the field for the slots a column lacks, below `slots`; documents
  // are only ever appended.
  void extend(const std::string& field, size_t slots, const MetadataOf& metadata_of) const;
  struct Entry {
    std::shared_ptr<const FieldColumn> column;
    size_t bytes = 0;
    uint64_t last_used = 0;
  };

  void extract(const std::vector<std::string>& fields, size_t slots, const MetadataOf& metadata_of,
               unsigned threads) const;
  void evict_to_limit() const;

  mutable std::mutex mutex_;
  mutable absl::flat_hash_map<std::string, Entry> columns_;
  mutable size_t bytes_ = 0;
  mutable uint64_t clock_ = 0;
  size_t limit_ = DEFAULT_MEMORY_LIMIT;
};

}  // namespace hybridstore
