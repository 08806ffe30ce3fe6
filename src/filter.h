// Metadata filters: a tree of conditions on top-level metadata properties,
// evaluated over per-field columns taken from the stored metadata JSON.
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
#include "slot_set.h"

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

enum class FilterOp : uint8_t { Eq, Ne, In, Nin, Gt, Gte, Lt, Lte };

// The operator written as "$eq", "$gt", ...; false for any other name.
bool filter_op_from_name(std::string_view name, FilterOp& op);
const char* filter_op_name(FilterOp op);

// A document lacking the field, or holding null, an array or an object there,
// never matches $eq, $in or a range; it does match $ne and $nin. Ranges compare
// numbers with numbers and strings with strings (byte order), nothing else.
struct Filter {
  enum class Kind : uint8_t { All, Any, Condition };
  Kind kind = Kind::All;
  std::vector<Filter> children;  // All, Any: all of none is everything, any of none nothing
  std::string field;             // Condition
  FilterOp op = FilterOp::Eq;
  std::vector<FilterValue> operands;  // one, or the list of $in / $nin

  static Filter all(std::vector<Filter> children);
  static Filter any(std::vector<Filter> children);
  static Filter condition(std::string field, FilterOp op, std::vector<FilterValue> operands);
  static Filter equals(std::string field, FilterValue value);
};

// The value of one metadata property for every slot of a finalized store.
struct FieldColumn {
  enum class Kind : uint8_t { Missing, String, Number, Boolean, Other };
  std::vector<Kind> kinds;
  std::vector<double> values;  // the number; 0 or 1; or the string's index in `strings`
  std::vector<std::string> strings;
  absl::flat_hash_map<std::string, uint32_t> string_ids;

  size_t memory_bytes() const;
};

// Columns of the fields filters have used, each extracted once, on first use,
// and kept. Safe to use from several threads at once.
class MetadataColumns {
public:
  using MetadataOf = std::function<std::string_view(size_t slot)>;

  // The slots in [0, slots) whose metadata (a JSON object's text) passes the
  // filter. A slot's metadata must be the same on every call; `slots` may grow. A field's
  // first use reads every document's metadata on at most `threads` threads
  // (0: every hardware thread).
  SlotSet select(const Filter& filter, size_t slots, const MetadataOf& metadata_of, unsigned threads = 0) const;

  // Forgets every column: for when slots are renumbered.
  void clear();

  size_t memory_bytes() const;
  size_t field_count() const;

private:
  // Reads the field for the slots a column lacks, below `slots`; documents
  // are only ever appended.
  void extend(const std::string& field, size_t slots, const MetadataOf& metadata_of) const;
  const FieldColumn* column(const std::string& field) const;
  void extract(const std::vector<std::string>& fields, size_t slots, const MetadataOf& metadata_of,
               unsigned threads) const;

  mutable std::mutex mutex_;
  mutable absl::flat_hash_map<std::string, std::unique_ptr<FieldColumn>> columns_;
  mutable size_t bytes_ = 0;
};

}  // namespace hybridstore
