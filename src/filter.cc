/*
 * Evaluates a metadata filter tree into the set of slots that pass it. A select gathers the tree's
 * distinct fields, makes sure each has a column covering the requested slots, then walks the tree,
 * testing conditions against columns and joining the resulting sets word by word. New columns are
 * parsed from the metadata JSON in chunks on worker threads; slots appended later are read on the
 * calling thread. The column map and its byte tally sit behind one mutex, which the private
 * helpers expect their caller to hold already.
 */
#include "filter.h"

#include <algorithm>
#include <utility>

#include "simdjson.h"
#include "thread_pool.h"

namespace hybridstore {

// Only the member that type names is filled; the comparisons below choose the member by type, so
// the defaults left in the others are not read.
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

// Counts capacities, not sizes, so reserved but unused room is included. extend adds the
// difference between two calls to the running total.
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

// Starts at Other, where a null, an array, an object or a value that fails to read all end;
// Missing is left for a property that was not reached.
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
    }
    break;
  }
  case simdjson::ondemand::json_type::string: {
    std::string_view s;
    if (!value.get_string().get(s)) {
      out.kind = Kind::String;
      out.text = std::string(s);
    }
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
void read_fields(simdjson::ondemand::parser& parser, std::string& buffer, std::string_view json,
                 const std::vector<std::string>& fields, std::vector<RawValue>& out) {
  // out is reused from slot to slot, so an absent property would otherwise keep the previous
  // document's value. Text that does not parse, or is not an object, leaves every field Missing.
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
    std::string_view key;
    if (field.unescaped_key(false).get(key)) return;
    for (size_t f = 0; f < fields.size(); ++f) {
      if (key == fields[f]) {
        out[f] = read_value(field.value());
        // The field names are distinct, so the first match is the only one; a repeated key comes
        // through here again and overwrites out[f].
        break;
      }
    }
  }
}

// Compares a stored value of the column with one operand.
bool equals(const FieldColumn& column, size_t slot, const FilterValue& operand, uint32_t operand_id, bool known) {
  // The kind is tested before the value means anything: the number 1, true and the string with id
  // 1 all store 1.0 in values.
  const Kind kind = column.kinds[slot];
  switch (operand.type) {
  case FilterValue::Type::Number: return kind == Kind::Number && column.values[slot] == operand.number;
  case FilterValue::Type::Boolean: return kind == Kind::Boolean && column.values[slot] == (operand.boolean ? 1.0 : 0.0);
  case FilterValue::Type::String:
    // An operand string the column does not hold has no id, so known is false and it matches no
    // slot. Ids have 32 bits and are exact in a double.
    return known && kind == Kind::String && static_cast<uint32_t>(column.values[slot]) == operand_id;
  }
  return false;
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
  // Digits get no special treatment: "10" sorts below "9", so $lt "9" passes "10".
  const int c = a.compare(b);
  switch (op) {
  case FilterOp::Gt: return c > 0;
  case FilterOp::Gte: return c >= 0;
  case FilterOp::Lt: return c < 0;
  case FilterOp::Lte: return c <= 0;
  default: return false;
  }
}

// Combining whole words bypasses insert, so count has to be rebuilt from the bits afterwards.
void set_count(SlotSet& set) {
  size_t count = 0;
  for (uint64_t w : set.words) count += static_cast<size_t>(__builtin_popcountll(w));
  set.count = count;
}

// Every slot below `slots`.
SlotSet full_set(size_t slots) {
  SlotSet set(slots);
  for (uint64_t& w : set.words) w = ~uint64_t{0};
  // Bits past the last slot must be clear, or set_count would count them. For 70 slots there are
  // two words and the last becomes (1 << 6) - 1 = 63, bits 0 to 5. With 0 slots there is no last
  // word, and the test keeps back() from being called.
  if (slots % 64 != 0) set.words.back() = (uint64_t{1} << (slots % 64)) - 1;
  set.count = slots;
  return set;
}

SlotSet evaluate_condition(const Filter& f, const FieldColumn& column, size_t slots) {
  // Sized by the slots asked for, before the loop bound is cut to the column's length, so that all
  // sets of one evaluation have equally many words. Slots beyond the column are in no result, not
  // even for $ne.
  SlotSet set(slots);
  slots = std::min(slots, column.kinds.size());
  const bool negated = f.op == FilterOp::Ne || f.op == FilterOp::Nin;
  if (f.op == FilterOp::Gt || f.op == FilterOp::Gte || f.op == FilterOp::Lt || f.op == FilterOp::Lte) {
    // A range uses its first operand alone; with none, or with a boolean, nothing passes.
    if (f.operands.empty()) return set;
    const FilterValue& operand = f.operands.front();
    if (operand.type == FilterValue::Type::Number) {
      for (size_t s = 0; s < slots; ++s) {
        if (column.kinds[s] == Kind::Number && range_holds(f.op, column.values[s], operand.number)) set.insert(s);
      }
    } else if (operand.type == FilterValue::Type::String) {
      // Decided once per distinct string, then looked up per slot.
      std::vector<unsigned char> passes(column.strings.size());
      for (size_t i = 0; i < column.strings.size(); ++i) passes[i] = range_holds(f.op, column.strings[i], operand.text);
      for (size_t s = 0; s < slots; ++s) {
        if (column.kinds[s] == Kind::String && passes[static_cast<size_t>(column.values[s])]) set.insert(s);
      }
    }
    return set;
  }
  // $eq, $ne, $in, $nin: string operands become ids first.
  std::vector<uint32_t> ids(f.operands.size(), 0);
  // Tells a real id 0 from an operand that was not found, whose id also stays 0.
  std::vector<unsigned char> known(f.operands.size(), 0);
  for (size_t i = 0; i < f.operands.size(); ++i) {
    if (f.operands[i].type != FilterValue::Type::String) continue;
    auto it = column.string_ids.find(f.operands[i].text);
    if (it != column.string_ids.end()) {
      ids[i] = it->second;
      known[i] = 1;
    }
  }
  for (size_t s = 0; s < slots; ++s) {
    bool hit = false;
    for (size_t i = 0; i < f.operands.size() && !hit; ++i) hit = equals(column, s, f.operands[i], ids[i], known[i]);
    // $ne and $nin keep the slots without a hit: of "red", a missing field and 5, $ne "red" keeps
    // the last two. An empty operand list gives no hits, so $in selects nothing and $nin every
    // slot the column covers.
    if (hit != negated) set.insert(s);
  }
  return set;
}

// Lists each field once, in order of first appearance; a repeat would make extract build that
// column twice and count its bytes twice.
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
      // Every child is evaluated for the same slots, so other has a word for each index used here.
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

// Null tells select that the field must be extracted. Call it with mutex_ held, since the map may
// grow under another caller.
const FieldColumn* MetadataColumns::column(const std::string& field) const {
  auto it = columns_.find(field);
  return it == columns_.end() ? nullptr : it->second.get();
}

// Builds all listed columns in one pass, so a metadata text is parsed once however many fields are
// missing. Workers write kinds and numbers in place and set strings aside; the map is touched only
// after they finish.
void MetadataColumns::extract(const std::vector<std::string>& fields, size_t slots, const MetadataOf& metadata_of,
                              unsigned threads) const {
  std::vector<std::unique_ptr<FieldColumn>> built;
  for (size_t f = 0; f < fields.size(); ++f) {
    auto c = std::make_unique<FieldColumn>();
    c->kinds.assign(slots, Kind::Missing);
    c->values.assign(slots, 0.0);
    built.push_back(std::move(c));
  }
  // Strings get their ids afterwards, on one thread, in slot order.
  constexpr size_t CHUNK = 1024;
  // Rounds up: 2500 slots make 3 chunks, the last holding slots 2048 to 2499.
  const size_t chunks = (slots + CHUNK - 1) / CHUNK;
  // One list per chunk and field, so that chunks append strings without a lock. With 2 fields,
  // chunk 3 and field 1 use list 3 * 2 + 1 = 7.
  std::vector<std::vector<std::pair<size_t, std::string>>> strings(chunks * fields.size());
  size_t bytes = 0;
  for (size_t slot = 0; slot < slots; ++slot) bytes += metadata_of(slot).size();
  const unsigned workers = workers_for(2 * bytes, threads == 0 ? hardware_threads() : threads);  // copied, then parsed
  struct Scratch {
    simdjson::ondemand::parser parser;
    std::string buffer;
    std::vector<RawValue> values;
  };
  std::vector<std::unique_ptr<Scratch>> scratch(workers);
  parallel_for(chunks, workers, [&](size_t chunk, unsigned worker) {
    // A parser serves one document at a time, so each worker makes its own on first use and keeps
    // it for its later chunks.
    if (!scratch[worker]) scratch[worker] = std::make_unique<Scratch>();
    Scratch& s = *scratch[worker];
    s.values.resize(fields.size());
    const size_t end = std::min(slots, (chunk + 1) * CHUNK);
    for (size_t slot = chunk * CHUNK; slot < end; ++slot) {
      read_fields(s.parser, s.buffer, metadata_of(slot), fields, s.values);
      for (size_t f = 0; f < fields.size(); ++f) {
        RawValue& v = s.values[f];
        built[f]->kinds[slot] = v.kind;
        if (v.kind == Kind::String)
          strings[chunk * fields.size() + f].emplace_back(slot, std::move(v.text));
        else
          built[f]->values[slot] = v.number;
      }
    }
  });
  for (size_t f = 0; f < fields.size(); ++f) {
    FieldColumn& c = *built[f];
    // Taking the chunks in order visits slots in ascending order, so ids do not depend on the
    // number of threads: red, blue, red get 0, 1, 0.
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
      for (auto& [slot, text] : strings[chunk * fields.size() + f]) {
        // The key is a copy of text, which leaves text free to be moved into strings. The id
        // offered is the size of strings before the push, hence the index the string lands at; a
        // text already present keeps its id.
        auto [it, fresh] = c.string_ids.try_emplace(text, static_cast<uint32_t>(c.strings.size()));
        if (fresh) c.strings.push_back(std::move(text));
        c.values[slot] = it->second;
      }
    }
    bytes_ += c.memory_bytes() + sizeof(FieldColumn) + fields[f].size() + 64;
    columns_.emplace(fields[f], std::move(built[f]));
  }
}

// Needs an existing column shorter than slots, as select checks; a smaller slots would cut the
// column. New strings continue the numbering, so ids already stored keep their meaning.
void MetadataColumns::extend(const std::string& field, size_t slots, const MetadataOf& metadata_of) const {
  FieldColumn& c = *columns_.at(field);
  const size_t before = c.memory_bytes();
  const size_t from = c.kinds.size();
  c.kinds.resize(slots, Kind::Missing);
  c.values.resize(slots, 0.0);
  simdjson::ondemand::parser parser;
  std::string buffer;
  const std::vector<std::string> fields{field};
  std::vector<RawValue> values(1);
  for (size_t slot = from; slot < slots; ++slot) {
    read_fields(parser, buffer, metadata_of(slot), fields, values);
    RawValue& v = values[0];
    c.kinds[slot] = v.kind;
    if (v.kind == Kind::String) {
      auto [it, fresh] = c.string_ids.try_emplace(v.text, static_cast<uint32_t>(c.strings.size()));
      if (fresh) c.strings.push_back(std::move(v.text));
      c.values[slot] = it->second;
    } else {
      c.values[slot] = v.number;
    }
  }
  bytes_ += c.memory_bytes() - before;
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Missing fields are gathered to share one parse, while a short column is extended on its own.
    // A column longer than slots is left as it is, since evaluation stops at slots.
    std::vector<std::string> missing;
    for (const std::string& f : fields) {
      const FieldColumn* c = column(f);
      if (c == nullptr) {
        missing.push_back(f);
      } else if (c->kinds.size() < slots) {
        extend(f, slots, metadata_of);
      }
    }
    if (!missing.empty()) extract(missing, slots, metadata_of, threads);
  }
  // A column never changes once made, and the map's entries stay where they
  // are, but the map itself may grow under another caller.
  absl::flat_hash_map<std::string, const FieldColumn*> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& f : fields) found.emplace(f, column(f));
  }
  return evaluate(filter, slots, [&found](const std::string& field) { return found.at(field); });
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
