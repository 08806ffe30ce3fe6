#include "search/filter.h"

#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "base/thread_pool.h"
#include "simdjson.h"
#include "json/json_check.h"

namespace hybridstore {

FilterValue FilterValue::of_string(std::string s) {
  FilterValue v;
  v.type = Type::String;
  v.text = std::move(s);
  return v;
}
FilterValue FilterValue::of_number(double x) {
  FilterValue v;
  v.type = Type::Number;
  v.number = x;
  return v;
}
FilterValue FilterValue::of_boolean(bool b) {
  FilterValue v;
  v.type = Type::Boolean;
  v.boolean = b;
  return v;
}

namespace {

struct OpName {
  FilterOp op;
  const char* name;
};
constexpr OpName OP_NAMES[] = {
    {FilterOp::Eq, "$eq"}, {FilterOp::Ne, "$ne"},   {FilterOp::In, "$in"}, {FilterOp::Nin, "$nin"},
    {FilterOp::Gt, "$gt"}, {FilterOp::Gte, "$gte"}, {FilterOp::Lt, "$lt"}, {FilterOp::Lte, "$lte"},
};

}  // namespace

bool filter_op_from_name(std::string_view name, FilterOp& op) {
  for (const OpName& o : OP_NAMES) {
    if (name == o.name) {
      op = o.op;
      return true;
    }
  }
  return false;
}

const char* filter_op_name(FilterOp op) {
  for (const OpName& o : OP_NAMES) {
    if (o.op == op) return o.name;
  }
  return "?";
}

Filter Filter::all(std::vector<Filter> children) {
  Filter f;
  f.kind = Kind::All;
  f.children = std::move(children);
  return f;
}
Filter Filter::any(std::vector<Filter> children) {
  Filter f;
  f.kind = Kind::Any;
  f.children = std::move(children);
  return f;
}
Filter Filter::condition(std::string field, FilterOp op, std::vector<FilterValue> operands) {
  Filter f;
  f.kind = Kind::Condition;
  f.field = std::move(field);
  f.op = op;
  f.operands = std::move(operands);
  return f;
}
Filter Filter::equals(std::string field, FilterValue value) {
  std::vector<FilterValue> operands;
  operands.push_back(std::move(value));
  return condition(std::move(field), FilterOp::Eq, std::move(operands));
}

size_t FieldColumn::memory_bytes() const {
  size_t bytes = kinds.capacity() * sizeof(Kind) + values.capacity() * sizeof(double) +
                 strings.capacity() * sizeof(std::string) + string_ids.capacity() * (sizeof(std::string) + 8);
  // Each distinct string twice: in `strings` and as a key of `string_ids`.
  for (const std::string& s : strings) bytes += 2 * (s.size() + 1);
  return bytes;
}

namespace {

using Kind = FieldColumn::Kind;

// One metadata value as read from the JSON, before strings get their ids.
struct RawValue {
  Kind kind = Kind::Missing;
  double number = 0;
  std::string text;
};

}  // namespace

namespace {

// The number a valid JSON number token denotes, as JSON.parse reads it:
// beyond the double range it is an infinity, below it a zero.
double parse_json_number(std::string_view token) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(token);
  return c_locale != nullptr ? strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
}

// The text of a string value: stored bytes as they are, escapes decoded.
bool read_string(simdjson::ondemand::value& value, std::string& out) {
  const std::string_view token = value.raw_json_token();
  const size_t close = token.rfind('"');
  if (token.empty() || token.front() != '"' || close == 0 || close == std::string_view::npos) return false;
  const std::string_view escaped = token.substr(1, close - 1);
  if (escaped.find('\\') == std::string_view::npos) {
    out.assign(escaped);
    return true;
  }
  return decode_json_string(escaped, out);
}

RawValue read_value(simdjson::ondemand::value value) {
  RawValue out;
  out.kind = Kind::Other;
  simdjson::ondemand::json_type type;
  if (value.type().get(type)) return out;
  switch (type) {
  case simdjson::ondemand::json_type::number: {
    double x;
    if (!value.get_double().get(x)) {
      out.kind = Kind::Number;
      out.number = x;
    } else {
      // Beyond the range of a double: simdjson refuses what JSON.parse reads.
      std::string_view token = value.raw_json_token();
      while (!token.empty() &&
             (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r')) {
        token.remove_suffix(1);
      }
      if (!token.empty()) {
        out.kind = Kind::Number;
        out.number = parse_json_number(token);
      }
    }
    break;
  }
  case simdjson::ondemand::json_type::string: {
    if (read_string(value, out.text)) out.kind = Kind::String;
    break;
  }
  case simdjson::ondemand::json_type::boolean: {
    bool b;
    if (!value.get_bool().get(b)) {
      out.kind = Kind::Boolean;
      out.number = b ? 1.0 : 0.0;
    }
    break;
  }
  default:  // null, array, object
    break;
  }
  return out;
}

// Reads the wanted top-level properties of one metadata object into out (one
// per field). A property given twice counts with its last value, as in JSON.parse.
// The position of a key among the fields wanted; hashed when there are many.
class FieldIndex {
public:
  static constexpr size_t NONE = ~size_t{0};

  explicit FieldIndex(const std::vector<std::string>& fields) : fields_(fields) {
    if (fields.size() > 8) {
      for (size_t f = 0; f < fields.size(); ++f) hashed_.emplace(fields[f], f);
    }
  }

  size_t find(std::string_view key) const {
    if (!hashed_.empty()) {
      auto it = hashed_.find(key);
      return it == hashed_.end() ? NONE : it->second;
    }
    for (size_t f = 0; f < fields_.size(); ++f) {
      if (key == fields_[f]) return f;
    }
    return NONE;
  }

private:
  const std::vector<std::string>& fields_;
  absl::flat_hash_map<std::string_view, size_t> hashed_;
};

void read_fields(simdjson::ondemand::parser& parser, std::string& buffer, std::string& key_buffer,
                 std::string_view json, const FieldIndex& index, std::vector<RawValue>& out) {
  for (RawValue& v : out) v = RawValue();
  // simdjson reads a little past the end of its input; the stored text has no such room.
  buffer.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  buffer.assign(json);
  simdjson::ondemand::document doc;
  if (parser.iterate(simdjson::padded_string_view(buffer.data(), json.size(), buffer.capacity())).get(doc)) return;
  simdjson::ondemand::object object;
  if (doc.get_object().get(object)) return;
  for (auto entry : object) {
    simdjson::ondemand::field field;
    if (std::move(entry).get(field)) return;
    std::string_view key = field.escaped_key();
    if (key.find('\\') != std::string_view::npos) {
      if (!decode_json_string(key, key_buffer)) return;
      key = key_buffer;
    }
    const size_t f = index.find(key);
    if (f != FieldIndex::NONE) out[f] = read_value(field.value());
  }
}

bool range_holds(FilterOp op, double a, double b) {
  switch (op) {
  case FilterOp::Gt: return a > b;
  case FilterOp::Gte: return a >= b;
  case FilterOp::Lt: return a < b;
  case FilterOp::Lte: return a <= b;
  default: return false;
  }
}

bool range_holds(FilterOp op, const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  switch (op) {
  case FilterOp::Gt: return c > 0;
  case FilterOp::Gte: return c >= 0;
  case FilterOp::Lt: return c < 0;
  case FilterOp::Lte: return c <= 0;
  default: return false;
  }
}

void set_count(SlotSet& set) {
  size_t count = 0;
  for (uint64_t w : set.words) count += static_cast<size_t>(__builtin_popcountll(w));
  set.count = count;
}

// Every slot below `slots`.
SlotSet full_set(size_t slots) {
  SlotSet set(slots);
  for (uint64_t& w : set.words) w = ~uint64_t{0};
  if (slots % 64 != 0) set.words.back() = (uint64_t{1} << (slots % 64)) - 1;
  set.count = slots;
  return set;
}

// The operands of $eq, $ne, $in or $nin, hashed once: each slot then costs
// one lookup, whatever the number of operands.
struct Membership {
  std::vector<unsigned char> strings;  // per string id of the column
  absl::flat_hash_set<double> numbers;
  bool single_number = false;
  double number = 0;
  bool booleans[2] = {false, false};

  Membership(const FieldColumn& column, const Filter& f) {
    const std::vector<FilterValue>& operands = f.operands;
    if (operands.size() + f.packed_numbers.size() > 1) numbers.reserve(operands.size() + f.packed_numbers.size());
    for (const double x : f.packed_numbers) add_number(x);
    uint32_t start = 0;
    for (const uint32_t end : f.packed_ends) {
      auto it = column.string_ids.find(absl::string_view(f.packed_strings.data() + start, end - start));
      start = end;
      if (it == column.string_ids.end()) continue;
      if (strings.empty()) strings.resize(column.strings.size());
      strings[it->second] = 1;
    }
    for (const FilterValue& v : operands) {
      switch (v.type) {
      case FilterValue::Type::String: {
        auto it = column.string_ids.find(v.text);
        if (it == column.string_ids.end()) break;
        if (strings.empty()) strings.resize(column.strings.size());
        strings[it->second] = 1;
        break;
      }
      case FilterValue::Type::Number: add_number(v.number); break;
      case FilterValue::Type::Boolean: booleans[v.boolean ? 1 : 0] = true; break;
      }
    }
    if (numbers.size() == 1) {
      single_number = true;
      number = *numbers.begin();
    }
  }

  void add_number(double x) {
    if (x != x) return;                // NaN equals nothing
    numbers.insert(x == 0 ? 0.0 : x);  // -0 is 0
  }

  bool contains(const FieldColumn& column, size_t slot) const {
    const double x = column.values[slot];
    switch (column.kinds[slot]) {
    case Kind::Number:
      if (single_number) return x == number;
      return !numbers.empty() && numbers.contains(x == 0 ? 0.0 : x);
    case Kind::String: return !strings.empty() && strings[static_cast<size_t>(x)];
    case Kind::Boolean: return booleans[x != 0 ? 1 : 0];
    default: return false;
    }
  }
};

SlotSet evaluate_condition(const Filter& f, const FieldColumn& column, size_t slots) {
  const bool negated = f.op == FilterOp::Ne || f.op == FilterOp::Nin;
  SlotSet set(slots);
  const size_t stored = std::min(slots, column.kinds.size());
  if (f.op == FilterOp::Gt || f.op == FilterOp::Gte || f.op == FilterOp::Lt || f.op == FilterOp::Lte) {
    if (f.operands.empty()) return set;
    const FilterValue& operand = f.operands.front();
    if (operand.type == FilterValue::Type::Number) {
      for (size_t s = 0; s < stored; ++s) {
        if (column.kinds[s] == Kind::Number && range_holds(f.op, column.values[s], operand.number)) set.insert(s);
      }
    } else if (operand.type == FilterValue::Type::String) {
      // Decided once per distinct string, then looked up per slot.
      std::vector<unsigned char> passes(column.strings.size());
      for (size_t i = 0; i < column.strings.size(); ++i) passes[i] = range_holds(f.op, column.strings[i], operand.text);
      for (size_t s = 0; s < stored; ++s) {
        if (column.kinds[s] == Kind::String && passes[static_cast<size_t>(column.values[s])]) set.insert(s);
      }
    }
    return set;
  }
  const Membership members(column, f);
  for (size_t s = 0; s < stored; ++s) {
    if (members.contains(column, s) != negated) set.insert(s);
  }
  // Slots beyond the column lack the field: only the negations hold there.
  if (negated) {
    for (size_t s = stored; s < slots; ++s) set.insert(s);
  }
  return set;
}

void collect_fields(const Filter& f, std::vector<std::string>& out) {
  if (f.kind == Filter::Kind::Condition) {
    if (std::find(out.begin(), out.end(), f.field) == out.end()) out.push_back(f.field);
    return;
  }
  for (const Filter& c : f.children) collect_fields(c, out);
}

SlotSet evaluate(const Filter& f, size_t slots,
                 const std::function<const FieldColumn*(const std::string&)>& column_of) {
  switch (f.kind) {
  case Filter::Kind::Condition: return evaluate_condition(f, *column_of(f.field), slots);
  case Filter::Kind::All: {
    SlotSet set = full_set(slots);
    for (const Filter& c : f.children) {
      const SlotSet other = evaluate(c, slots, column_of);
      for (size_t w = 0; w < set.words.size(); ++w) set.words[w] &= other.words[w];
    }
    set_count(set);
    return set;
  }
  case Filter::Kind::Any: {
    SlotSet set(slots);
    for (const Filter& c : f.children) {
      const SlotSet other = evaluate(c, slots, column_of);
      for (size_t w = 0; w < set.words.size(); ++w) set.words[w] |= other.words[w];
    }
    set_count(set);
    return set;
  }
  }
  return SlotSet(slots);
}

}  // namespace

void MetadataColumns::extract(const std::vector<std::string>& fields, size_t slots, const MetadataOf& metadata_of,
                              unsigned threads) const {
  // A column's slots are allocated when its first value is read, so that a
  // field no document has costs no memory per document, not even for a while.
  std::vector<std::unique_ptr<FieldColumn>> built;
  std::vector<std::once_flag> allocated(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) built.push_back(std::make_unique<FieldColumn>());
  const FieldIndex index(fields);
  // Strings get their ids afterwards, on one thread, in slot order.
  constexpr size_t CHUNK = 1024;
  const size_t chunks = (slots + CHUNK - 1) / CHUNK;
  std::vector<std::vector<std::pair<size_t, std::string>>> strings(chunks * fields.size());
  size_t bytes = 0;
  for (size_t slot = 0; slot < slots; ++slot) bytes += metadata_of(slot).size();
  const unsigned workers = workers_for(2 * bytes, threads == 0 ? hardware_threads() : threads);  // copied, then parsed
  struct Scratch {
    simdjson::ondemand::parser parser;
    std::string buffer;
    std::string key;
    std::vector<RawValue> values;
  };
  std::vector<std::unique_ptr<Scratch>> scratch(workers);
  parallel_for(chunks, workers, [&](size_t chunk, unsigned worker) {
    if (!scratch[worker]) scratch[worker] = std::make_unique<Scratch>();
    Scratch& s = *scratch[worker];
    s.values.resize(fields.size());
    const size_t end = std::min(slots, (chunk + 1) * CHUNK);
    for (size_t slot = chunk * CHUNK; slot < end; ++slot) {
      read_fields(s.parser, s.buffer, s.key, metadata_of(slot), index, s.values);
      for (size_t f = 0; f < fields.size(); ++f) {
        RawValue& v = s.values[f];
        if (v.kind == Kind::Missing) continue;
        FieldColumn& c = *built[f];
        std::call_once(allocated[f], [&c, slots] {
          c.kinds.assign(slots, Kind::Missing);
          c.values.assign(slots, 0.0);
        });
        c.kinds[slot] = v.kind;
        if (v.kind == Kind::String)
          strings[chunk * fields.size() + f].emplace_back(slot, std::move(v.text));
        else
          c.values[slot] = v.number;
      }
    }
  });
  for (size_t f = 0; f < fields.size(); ++f) {
    FieldColumn& c = *built[f];
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
      for (auto& [slot, text] : strings[chunk * fields.size() + f]) {
        auto [it, fresh] = c.string_ids.try_emplace(text, static_cast<uint32_t>(c.strings.size()));
        if (fresh) c.strings.push_back(std::move(text));
        c.values[slot] = it->second;
      }
    }
    c.slots = slots;
    Entry entry;
    entry.bytes = c.memory_bytes() + sizeof(FieldColumn) + sizeof(Entry) + fields[f].size() + 64;
    entry.column = std::move(built[f]);
    bytes_ += entry.bytes;
    columns_.insert_or_assign(fields[f], std::move(entry));
  }
}

void MetadataColumns::evict_to_limit() const {
  while (bytes_ > limit_ && !columns_.empty()) {
    auto oldest = columns_.begin();
    for (auto it = columns_.begin(); it != columns_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    bytes_ -= oldest->second.bytes;
    columns_.erase(oldest);
  }
}

void MetadataColumns::extend(const std::string& field, size_t slots, const MetadataOf& metadata_of) const {
  Entry& entry = columns_.at(field);
  // A copy: searches still running may hold the column as it was.
  auto c = std::make_shared<FieldColumn>(*entry.column);
  const size_t from = c->slots;
  const std::vector<std::string> fields{field};
  const FieldIndex index(fields);
  simdjson::ondemand::parser parser;
  std::string buffer, key;
  std::vector<RawValue> values(1);
  for (size_t slot = from; slot < slots; ++slot) {
    read_fields(parser, buffer, key, metadata_of(slot), index, values);
    RawValue& v = values[0];
    if (v.kind == Kind::Missing) continue;
    if (c->kinds.size() < slots) {
      c->kinds.resize(slots, Kind::Missing);
      c->values.resize(slots, 0.0);
    }
    c->kinds[slot] = v.kind;
    if (v.kind == Kind::String) {
      auto [it, fresh] = c->string_ids.try_emplace(v.text, static_cast<uint32_t>(c->strings.size()));
      if (fresh) c->strings.push_back(std::move(v.text));
      c->values[slot] = it->second;
    } else {
      c->values[slot] = v.number;
    }
  }
  c->slots = slots;
  const size_t bytes = c->memory_bytes() + sizeof(FieldColumn) + sizeof(Entry) + field.size() + 64;
  bytes_ += bytes - entry.bytes;
  entry.bytes = bytes;
  entry.column = std::move(c);
}

void MetadataColumns::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  columns_.clear();
  bytes_ = 0;
}

SlotSet MetadataColumns::select(const Filter& filter, size_t slots, const MetadataOf& metadata_of,
                                unsigned threads) const {
  std::vector<std::string> fields;
  collect_fields(filter, fields);
  // Held here, a column stays whole while this filter runs, even if another
  // caller drops it from the map meanwhile.
  absl::flat_hash_map<std::string, std::shared_ptr<const FieldColumn>> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> missing;
    for (const std::string& f : fields) {
      auto it = columns_.find(f);
      if (it == columns_.end()) {
        missing.push_back(f);
      } else if (it->second.column->slots < slots) {
        extend(f, slots, metadata_of);
      }
    }
    if (!missing.empty()) extract(missing, slots, metadata_of, threads);
    for (const std::string& f : fields) {
      Entry& entry = columns_.at(f);
      entry.last_used = ++clock_;
      found.emplace(f, entry.column);
    }
    evict_to_limit();
  }
  return evaluate(filter, slots, [&found](const std::string& field) { return found.at(field).get(); });
}

void MetadataColumns::set_memory_limit(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = bytes;
  evict_to_limit();
}

size_t MetadataColumns::memory_limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

size_t MetadataColumns::memory_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

size_t MetadataColumns::field_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return columns_.size();
}

}  // namespace hybridstore
