/*
 * Turns metadata filters into bitsets of matching document slots, using one column per field
 * parsed out of the documents' JSON and cached between searches. MetadataColumns::select gathers
 * the filter's field names, reuses, extends or extracts their columns under the mutex, then
 * evaluates the filter tree after releasing it, on shared pointers it holds itself. Raw values
 * come from FieldReader; strings then become ids, arrays become runs in flat element vectors, and
 * index() builds postings from an element's value to the arrays containing it. extract, extend and
 * evict_to_limit rely on their callers holding the mutex. index() has to run after the last value
 * is added to a column, since its keys depend on the number of strings.
 */
#include "search/filter.h"

#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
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
// Both directions of the name mapping read this table, so an operator left out of it could not be
// parsed and would print as "?".
constexpr OpName OP_NAMES[] = {
    {FilterOp::Eq, "$eq"},         {FilterOp::Ne, "$ne"},   {FilterOp::In, "$in"},     {FilterOp::Nin, "$nin"},
    {FilterOp::Gt, "$gt"},         {FilterOp::Gte, "$gte"}, {FilterOp::Lt, "$lt"},     {FilterOp::Lte, "$lte"},
    {FilterOp::Prefix, "$prefix"}, {FilterOp::All, "$all"}, {FilterOp::Size, "$size"}, {FilterOp::Exists, "$exists"},
};

}  // namespace

// Matches the whole name, dollar sign and case included. On false, op keeps the value the caller
// gave it.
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

// With no children this selects every slot, while any() with none selects no slot: evaluate starts
// the first from a full set and the second from an empty one.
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
// Holds exactly one child, and evaluate reads just the first one of a Not.
Filter Filter::negation(Filter child) {
  Filter f;
  f.kind = Kind::Not;
  f.children.push_back(std::move(child));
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
// The operand is pushed rather than given in a braced list, because an initializer list would copy
// the string instead of moving it.
Filter Filter::equals(std::string field, FilterValue value) {
  std::vector<FilterValue> operands;
  operands.push_back(std::move(value));
  return condition(std::move(field), FilterOp::Eq, std::move(operands));
}

// An estimate for the cache limit. Vectors count by capacity, as reserved room takes memory
// whether or not it is filled.
size_t FieldColumn::memory_bytes() const {
  size_t bytes = kinds.capacity() * sizeof(Kind) + values.capacity() * sizeof(double) +
                 strings.capacity() * sizeof(std::string) + string_ids.capacity() * (sizeof(std::string) + 8) +
                 (array_slots.capacity() + array_starts.capacity() + posting_starts.capacity()) * sizeof(uint64_t) +
                 postings.capacity() * sizeof(uint32_t) + number_keys.capacity() * (sizeof(double) + 8) +
                 element_kinds.capacity() * sizeof(Kind) + element_values.capacity() * sizeof(double);
  // Each distinct string twice: in `strings` and as a key of `string_ids`.
  for (const std::string& s : strings) bytes += 2 * (s.size() + 1);
  return bytes;
}

// Builds the postings by counting sort: count the elements per key, turn the counts into start
// offsets, then write the array indices. Keys run through the string ids, then false and true,
// then the distinct numbers as they are first met. With 3 strings, false is 3, true is 4 and the
// first number is 5. It starts from cleared vectors, so it can run again after a column has grown.
void FieldColumn::index() {
  scalars = 0;
  // Null, objects and arrays are left out of this count; at zero, select_slots skips its pass over
  // the slots.
  for (const Kind k : kinds) scalars += k == Kind::String || k == Kind::Number || k == Kind::Boolean;
  posting_starts.clear();
  postings.clear();
  number_keys.clear();
  // Without arrays posting_starts stays empty, so code that indexes it has to know first that
  // there are arrays.
  if (array_count() == 0) return;
  const size_t first_number = strings.size() + 2;
  // Each element's key, or NONE for null, an object or an array.
  constexpr size_t NONE = ~size_t{0};
  std::vector<size_t> counts(first_number, 0);
  auto key_of = [&](size_t e) -> size_t {
    const double x = element_values[e];
    switch (element_kinds[e]) {
    case Kind::String: return static_cast<size_t>(x);
    case Kind::Boolean: return strings.size() + (x != 0 ? 1 : 0);
    case Kind::Number: {
      // -0 and 0 share one key; lookups by number normalise in the same way.
      auto [it, fresh] = number_keys.try_emplace(x == 0 ? 0.0 : x, static_cast<uint32_t>(number_keys.size()));
      // The count vector grows with each new number, so it ends with one entry per key in use.
      if (fresh) counts.push_back(0);
      return first_number + it->second;
    }
    default: return NONE;
    }
  };
  // Keys are kept from the counting pass so that the writing pass does not hash the numbers again.
  std::vector<size_t> keys(element_kinds.size());
  for (size_t e = 0; e < element_kinds.size(); ++e) {
    keys[e] = key_of(e);
    if (keys[e] != NONE) ++counts[keys[e]];
  }
  // Key k owns the postings from posting_starts[k] up to posting_starts[k + 1]. Counts of 2, 0 and
  // 1 give starts 0, 2, 2, 3, the second key's range being empty.
  posting_starts.assign(counts.size() + 1, 0);
  for (size_t key = 0; key < counts.size(); ++key) posting_starts[key + 1] = posting_starts[key] + counts[key];
  postings.resize(posting_starts.back());
  // One write position per key, starting where its range starts. Arrays are visited in index
  // order, so the indices within a key ascend, and an array holding a value twice is posted twice
  // in a row. Readers depend on both.
  std::vector<uint64_t> next(posting_starts.begin(), posting_starts.end() - 1);
  for (size_t a = 0; a < array_count(); ++a) {
    for (uint64_t e = array_starts[a]; e < array_starts[a + 1]; ++e) {
      if (keys[e] != NONE) postings[next[keys[e]]++] = static_cast<uint32_t>(a);
    }
  }
}

namespace {

using Kind = FieldColumn::Kind;

// One metadata value (or array element) as read from the JSON, before strings get their ids.
struct RawScalar {
  // The kind says which member counts: text for a string, number for a number or for a boolean
  // stored as 1 or 0.
  Kind kind = Kind::Missing;
  double number = 0;
  std::string text;
};

struct RawValue : RawScalar {
  std::vector<RawScalar> elements;  // Array; scratch kept between documents

  // Text and number keep their old contents, since Missing already marks them as stale and the
  // string's buffer can be used again.
  void reset() {
    kind = Kind::Missing;
    elements.clear();
  }
};

}  // namespace

namespace {

// The number a valid JSON number token denotes, as JSON.parse reads it:
// beyond the double range it is an infinity, below it a zero.
double parse_json_number(std::string_view token) {
  // strtod takes its decimal point from the process locale, so under one that writes a comma "1.5"
  // would stop at 1. The C locale is made once, on first use, and kept; if it cannot be made, the
  // current locale is used.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod needs a terminating zero, which a view into the JSON does not have at the end of its
  // number.
  const std::string copy(token);
  return c_locale != nullptr ? strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
}

// The text of a string value: stored bytes as they are, escapes decoded.
bool read_string(simdjson::ondemand::value& value, std::string& out) {
  const std::string_view token = value.raw_json_token();
  // The raw token can carry white space after the closing quote, so the end is searched from the
  // back. For "ab" followed by a space, close is 3 and the text is the 2 bytes from position 1.
  const size_t close = token.rfind('"');
  // A closing quote at position 0 would be the opening one, meaning that the string has no end.
  if (token.empty() || token.front() != '"' || close == 0 || close == std::string_view::npos) return false;
  const std::string_view escaped = token.substr(1, close - 1);
  if (escaped.find('\\') == std::string_view::npos) {
    out.assign(escaped);
    return true;
  }
  return decode_json_string(escaped, out);
}

// A string, number or boolean; Other for anything else (left unread).
void read_scalar(simdjson::ondemand::value& value, simdjson::ondemand::json_type type, RawScalar& out) {
  // Set first, so a value that fails to read stays Other: it counts as present for $exists but
  // equals no operand.
  out.kind = Kind::Other;
  switch (type) {
  case simdjson::ondemand::json_type::number: {
    double x;
    // get() returns an error code, zero on success, hence the negation.
    if (!value.get_double().get(x)) {
      out.kind = Kind::Number;
      out.number = x;
    } else {
      // Beyond the range of a double: simdjson refuses what JSON.parse reads.
      std::string_view token = value.raw_json_token();
      // The raw token may run up to the next one, so JSON's four white space characters are cut
      // off before conversion.
      while (!token.empty() &&
             (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r')) {
        token.remove_suffix(1);
      }
      if (!token.empty()) {
        out.kind = Kind::Number;
        // A token such as 1e400 ends up here and becomes infinity.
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
}

// A member's value: a scalar, an array of elements (each a scalar or Other),
// or Other. An object is left unread, for the walk to descend into.
void read_value(simdjson::ondemand::value& value, simdjson::ondemand::json_type type, RawValue& out) {
  // Cleared even for a scalar: the same key may already have been read as an array in this
  // document, and its elements must not mix with the new value.
  out.elements.clear();
  if (type != simdjson::ondemand::json_type::array) {
    read_scalar(value, type, out);
    return;
  }
  // Stays Other until the closing bracket is reached, so an array that breaks off midway is not
  // stored with part of its elements.
  out.kind = Kind::Other;
  simdjson::ondemand::array array;
  if (value.get_array().get(array)) return;
  for (auto item : array) {
    simdjson::ondemand::value element;
    simdjson::ondemand::json_type element_type;
    if (std::move(item).get(element) || element.type().get(element_type)) {
      out.elements.clear();
      return;
    }
    // Nulls, objects and nested arrays still take an element of kind Other. So [1, null, {"a": 2}]
    // has three elements for $size, of which only the 1 can match an operand.
    out.elements.emplace_back();
    read_scalar(element, element_type, out.elements.back());
  }
  out.kind = Kind::Array;
}

// The position of a key among the names wanted at one level; hashed when there are many.
class NameIndex {
public:
  static constexpr size_t NONE = ~size_t{0};

  // Names have to be distinct, which FieldReader::member ensures by looking first. Up to eight
  // names are compared one by one; from the ninth on the hash index is rebuilt with each addition.
  void add(std::string name) {
    names_.push_back(std::move(name));
    hashed_.clear();
    if (names_.size() > 8) {
      for (size_t i = 0; i < names_.size(); ++i) hashed_.emplace(names_[i], i);
    }
  }
  size_t size() const { return names_.size(); }

  size_t find(std::string_view key) const {
    if (!hashed_.empty()) {
      // Looking up by view avoids building a std::string for each key of each document.
      auto it = hashed_.find(absl::string_view(key.data(), key.size()));
      return it == hashed_.end() ? NONE : it->second;
    }
    for (size_t i = 0; i < names_.size(); ++i) {
      if (key == names_[i]) return i;
    }
    return NONE;
  }

private:
  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, size_t> hashed_;
};

// Reads the wanted members of one metadata object, each field as JSON.parse
// would see it: a member given twice counts with its last value, and a
// dotted field is its literal top-level property where the document has one,
// else the member its parts reach through nested objects.
class FieldReader {
public:
  // Builds a tree of wanted names, node 0 being the top level. For the fields {"a.b", "a"}, node 0
  // gets "a.b" ending at 2 (its literal form, 2 + 0) and "a" ending at 1, with "a" also leading to
  // node 1, where "b" ends at 0. Fields must be distinct: a repeated one would take over the end
  // of the first, whose value would then stay Missing.
  explicit FieldReader(const std::vector<std::string>& fields) : fields_(fields.size()) {
    nodes_.emplace_back();
    for (size_t f = 0; f < fields.size(); ++f) {
      const std::string& field = fields[f];
      if (field.find('.') == std::string::npos) {
        member(0, field).end = static_cast<int64_t>(f);
        continue;
      }
      member(0, field).end = static_cast<int64_t>(fields_ + f);  // the literal name
      size_t node = 0, start = 0;
      while (true) {
        const size_t dot = field.find('.', start);
        const std::string part = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        Member& m = member(node, part);
        if (dot == std::string::npos) {
          m.end = static_cast<int64_t>(f);
          break;
        }
        // Recorded for the parts before the last one, so that read_object can forget what was
        // found below a member when that member comes again.
        m.below.push_back(f);
        if (m.child < 0) {
          m.child = static_cast<int64_t>(nodes_.size());
          nodes_.emplace_back();
        }
        node = static_cast<size_t>(member(node, part).child);
        start = dot + 1;
      }
    }
  }

  // out: one value per field, parsed with `parser` from a copy in `buffer`.
  void read(simdjson::ondemand::parser& parser, std::string& buffer, std::string& key_buffer, std::string_view json,
            std::vector<RawValue>& out) const {
    // The first half holds plain and nested values, the second half the literal values of dotted
    // fields. The vector is kept between documents, so element storage is reused.
    out.resize(2 * fields_);
    for (RawValue& v : out) v.reset();
    // simdjson reads a little past the end of its input; the stored text has no such room.
    buffer.reserve(json.size() + simdjson::SIMDJSON_PADDING);
    // Fits the capacity reserved above, so the buffer does not move, and the capacity passed on
    // tells simdjson how far it may read.
    buffer.assign(json);
    simdjson::ondemand::document doc;
    // Text that does not parse leaves every value Missing, as if the document had no metadata; so
    // does a top-level value that is not an object.
    if (parser.iterate(simdjson::padded_string_view(buffer.data(), json.size(), buffer.capacity())).get(doc)) return;
    simdjson::ondemand::object object;
    if (doc.get_object().get(object)) return;
    // The result is not looked at: when the walk stops at an error, the values read before it
    // stand.
    read_object(0, object, key_buffer, out);
  }

  // A field's value once read: its literal property where there is one.
  RawValue& value(std::vector<RawValue>& out, size_t f) const {
    // Any literal member wins, even a null one, as null is Other and not Missing. In {"a.b": null,
    // "a": {"b": 1}} the field a.b is therefore null, not 1.
    return out[fields_ + f].kind != Kind::Missing ? out[fields_ + f] : out[f];
  }

private:
  struct Member {
    int64_t end = -1;           // the value read here goes to out[end]
    int64_t child = -1;         // the node of the names wanted inside
    std::vector<size_t> below;  // the fields walked through here
  };
  struct Node {
    NameIndex names;
    std::vector<Member> members;
  };

  // Finds or adds a name. The reference holds until another name is added to the same node, which
  // may move that node's members.
  Member& member(size_t node, const std::string& name) {
    Node& n = nodes_[node];
    const size_t i = n.names.find(name);
    if (i != NameIndex::NONE) return n.members[i];
    n.names.add(name);
    n.members.emplace_back();
    return n.members.back();
  }

  // Descends only into members that lead to a wanted name, so the depth of recursion is bounded by
  // the parts of the longest field and not by the document's nesting. False means a read error and
  // ends the whole walk.
  bool read_object(size_t node, simdjson::ondemand::object& object, std::string& key_buffer,
                   std::vector<RawValue>& out) const {
    const Node& n = nodes_[node];
    for (auto entry : object) {
      simdjson::ondemand::field field;
      if (std::move(entry).get(field)) return false;
      std::string_view key = field.escaped_key();
      // Keys without a backslash are compared in place; just the escaped ones are decoded into the
      // buffer.
      if (key.find('\\') != std::string_view::npos) {
        if (!decode_json_string(key, key_buffer)) return false;
        key = key_buffer;
      }
      const size_t i = n.names.find(key);
      if (i == NameIndex::NONE) continue;
      const Member& m = n.members[i];
      simdjson::ondemand::value value = field.value();
      simdjson::ondemand::json_type type;
      if (value.type().get(type)) return false;
      // A member can be a value and a way to deeper ones, as "a" is for the fields a and a.b.
      // read_value leaves an object unread, so it can still be opened below.
      if (m.end >= 0) read_value(value, type, out[static_cast<size_t>(m.end)]);
      if (m.child < 0) continue;
      // A member given again replaces what its first value held.
      for (const size_t f : m.below) out[f].reset();
      // The reset above has to come before this test: in {"a": {"b": 1}, "a": 5} the second a has
      // nothing inside, and a.b must end up Missing.
      if (type != simdjson::ondemand::json_type::object) continue;
      simdjson::ondemand::object inner;
      if (value.get_object().get(inner)) return false;
      // A nested key read into key_buffer is used before the next one is decoded.
      if (!read_object(static_cast<size_t>(m.child), inner, key_buffer, out)) return false;
    }
    return true;
  }

  size_t fields_;
  std::deque<Node> nodes_;  // never moved, as members are added while references to them are held
};

// A NaN on either side fails all four comparisons.
bool range_holds(FilterOp op, double a, double b) {
  switch (op) {
  case FilterOp::Gt: return a > b;
  case FilterOp::Gte: return a >= b;
  case FilterOp::Lt: return a < b;
  case FilterOp::Lte: return a <= b;
  default: return false;
  }
}

// Compares bytes as unsigned values, without regard to locale: "Z" sorts before "a", and UTF-8
// text sorts by code point.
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

// Needed after whole words have been combined or inverted, which leaves the stored count out of
// date.
void set_count(SlotSet& set) {
  size_t count = 0;
  for (uint64_t w : set.words) count += static_cast<size_t>(__builtin_popcountll(w));
  set.count = count;
}

// Every slot below `slots`.
SlotSet full_set(size_t slots) {
  SlotSet set(slots);
  for (uint64_t& w : set.words) w = ~uint64_t{0};
  // Bits past the last slot must stay zero or they would be counted. With 70 slots the last word
  // keeps its low 6 bits. A multiple of 64 is left alone, as the shift would then give 0 and clear
  // a full word.
  if (slots % 64 != 0) set.words.back() = (uint64_t{1} << (slots % 64)) - 1;
  set.count = slots;
  return set;
}

// The operands of $eq, $ne, $in or $nin, hashed once: each slot then costs
// one lookup, whatever the number of operands.
struct Membership {
  // Stays empty while no string operand occurs in the column, which contains() takes as no match.
  std::vector<unsigned char> strings;  // per string id of the column
  absl::flat_hash_set<double> numbers;
  // With a single distinct number, contains() makes one comparison instead of a hash lookup.
  bool single_number = false;
  double number = 0;
  bool booleans[2] = {false, false};

  Membership(const FieldColumn& column, const Filter& f) {
    const std::vector<FilterValue>& operands = f.operands;
    if (operands.size() + f.packed_numbers.size() > 1) numbers.reserve(operands.size() + f.packed_numbers.size());
    for (const double x : f.packed_numbers) add_number(x);
    // Packed strings lie end to end, each known by its end offset: "redblue" with ends 3 and 7 is
    // "red" and "blue".
    uint32_t start = 0;
    for (const uint32_t end : f.packed_ends) {
      auto it = column.string_ids.find(absl::string_view(f.packed_strings.data() + start, end - start));
      // Moved on before the string can be skipped, or the next one would start at the wrong place.
      start = end;
      // A string the column has not seen cannot equal any of its values, so it is dropped.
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
    // Tested after duplicates have merged, so operands 1 and 1.0 count as one. The number stays in
    // the set as well, because the postings pass reads it from there.
    if (numbers.size() == 1) {
      single_number = true;
      number = *numbers.begin();
    }
  }

  void add_number(double x) {
    if (x != x) return;                // NaN equals nothing
    numbers.insert(x == 0 ? 0.0 : x);  // -0 is 0
  }

  // For a string x is its id in the column, so the test is one array read. Other and Missing match
  // nothing.
  bool contains(Kind kind, double x) const {
    switch (kind) {
    case Kind::Number:
      if (single_number) return x == number;
      return !numbers.empty() && numbers.contains(x == 0 ? 0.0 : x);
    case Kind::String: return !strings.empty() && strings[static_cast<size_t>(x)];
    case Kind::Boolean: return booleans[x != 0 ? 1 : 0];
    default: return false;
    }
  }
};

// Inserts the slots of the arrays holding `key` (a string id, or past them false and true) as an element.
void insert_posted(const FieldColumn& c, size_t key, size_t slots, SlotSet& set) {
  // Slots ascend with the array indices, so the first one past the limit ends the walk. Such slots
  // occur when the column already covers more documents than this search asks for.
  for (uint64_t p = c.posting_starts[key]; p < c.posting_starts[key + 1]; ++p) {
    const uint64_t slot = c.array_slots[c.postings[p]];
    if (slot >= slots) break;
    set.insert(slot);
  }
}

// The slots where `holds` holds for the value or, where it is an array, for
// one of its elements (or, negated, where it does not), among every slot
// below `slots`. `posted(set)` inserts the arrays' slots from the postings
// and returns true, or returns false for them to be read element by element.
template <class Holds, class Posted>
SlotSet select_slots(const FieldColumn& c, size_t slots, bool negated, const Holds& holds, const Posted& posted) {
  SlotSet set(slots);
  // A column without values has no kinds at all, and one built for a longer range has more than
  // are wanted.
  const size_t stored = std::min(slots, c.kinds.size());
  if (c.scalars != 0) {
    for (size_t s = 0; s < stored; ++s) {
      const Kind kind = c.kinds[s];
      // An array's entry in values is its index among the arrays, not a value to compare.
      if (kind != Kind::Array && holds(kind, c.values[s])) set.insert(s);
    }
  }
  if (c.array_count() != 0 && !posted(set)) {
    for (size_t a = 0; a < c.array_count() && c.array_slots[a] < slots; ++a) {
      for (uint64_t e = c.array_starts[a]; e < c.array_starts[a + 1]; ++e) {
        if (holds(c.element_kinds[e], c.element_values[e])) {
          set.insert(c.array_slots[a]);
          break;
        }
      }
    }
  }
  if (!negated) return set;
  // Slots beyond the column lack the field: the negations hold there.
  const SlotSet all = full_set(slots);
  // The complement also takes in slots whose value is null or an object. Under $ne "red" such a
  // slot passes, while an array of "red" and "blue" fails because one element matches.
  for (size_t w = 0; w < set.words.size(); ++w) set.words[w] = ~set.words[w] & all.words[w];
  set_count(set);
  return set;
}

// The arrays where a string operand (chosen per distinct string) or a boolean one holds, from the postings.
bool insert_posted_strings(const FieldColumn& c, const std::vector<unsigned char>& strings, const bool booleans[2],
                           size_t slots, SlotSet& set) {
  // Reads posting_starts without testing it: select_slots asks for postings only when the column
  // has arrays, and index() has filled them in that case.
  for (size_t i = 0; i < strings.size(); ++i) {
    if (strings[i]) insert_posted(c, i, slots, set);
  }
  for (size_t b = 0; b < 2; ++b) {
    if (booleans[b]) insert_posted(c, c.strings.size() + b, slots, set);
  }
  return true;
}

// The arrays holding every operand of $all: each array's elements are looked
// up among the distinct operands once.
SlotSet select_all_of(const Filter& f, const FieldColumn& c, size_t slots) {
  // Only arrays can get into this set; a slot with a single scalar does not match $all, even when
  // it equals the sole operand.
  SlotSet set(slots);
  // Each distinct operand's index: strings by their id in the column.
  constexpr uint32_t NONE = ~uint32_t{0};
  std::vector<uint32_t> string_operand(c.strings.size(), NONE);
  absl::flat_hash_map<double, uint32_t> number_operand;
  uint32_t boolean_operand[2] = {NONE, NONE};
  // Counts distinct operands, which are numbered as they come: "a", "b", "a" gives indices 0, 1, 0
  // and a count of 2.
  uint32_t wanted = 0;
  auto add = [&wanted](uint32_t& index) {
    if (index == NONE) index = wanted++;
  };
  // An operand no element can equal: no array holds it.
  auto add_string = [&](std::string_view text) {
    auto it = c.string_ids.find(absl::string_view(text.data(), text.size()));
    if (it == c.string_ids.end()) return false;
    add(string_operand[it->second]);
    return true;
  };
  auto add_number = [&](double x) {
    if (x != x) return false;
    // try_emplace returns the entry already there for a repeated number, and add() then leaves its
    // index alone.
    add(number_operand.try_emplace(x == 0 ? 0.0 : x, NONE).first->second);
    return true;
  };
  for (const double x : f.packed_numbers) {
    if (!add_number(x)) return set;
  }
  uint32_t start = 0;
  for (const uint32_t end : f.packed_ends) {
    if (!add_string(std::string_view(f.packed_strings.data() + start, end - start))) return set;
    start = end;
  }
  for (const FilterValue& v : f.operands) {
    const bool known = v.type == FilterValue::Type::String   ? add_string(v.text)
                       : v.type == FilterValue::Type::Number ? add_number(v.number)
                                                             : (add(boolean_operand[v.boolean ? 1 : 0]), true);
    if (!known) return set;
  }
  auto operand_of = [&](Kind kind, double x) {
    switch (kind) {
    case Kind::String: return string_operand[static_cast<size_t>(x)];
    case Kind::Boolean: return boolean_operand[x != 0 ? 1 : 0];
    case Kind::Number: {
      if (number_operand.empty()) return NONE;
      auto it = number_operand.find(x == 0 ? 0.0 : x);
      return it == number_operand.end() ? NONE : it->second;
    }
    default: return NONE;
    }
  };
  // An operand counts once per array, however often it is there.
  std::vector<size_t> seen(wanted, 0);
  // Stamps save clearing seen for each array. The first check uses 1, so the initial zeros read as
  // not seen.
  size_t stamp = 0;
  auto check = [&](size_t a) {
    ++stamp;
    uint32_t found = 0;
    // Stops as soon as the last distinct operand has turned up, leaving the rest of a long array
    // unread.
    for (uint64_t e = c.array_starts[a]; e < c.array_starts[a + 1] && found < wanted; ++e) {
      const uint32_t i = operand_of(c.element_kinds[e], c.element_values[e]);
      if (i != NONE && seen[i] != stamp) {
        seen[i] = stamp;
        ++found;
      }
    }
    if (found == wanted) set.insert(c.array_slots[a]);
  };
  // Only the arrays holding the rarest string or boolean operand can hold them all.
  size_t rarest = NONE;
  auto consider = [&](size_t key) {
    if (rarest == NONE ||
        c.posting_starts[key + 1] - c.posting_starts[key] < c.posting_starts[rarest + 1] - c.posting_starts[rarest])
      rarest = key;
  };
  // posting_starts is empty when the column has no arrays, and consider() would read past its end.
  if (!c.posting_starts.empty()) {
    for (size_t key = 0; key < c.strings.size() + 2; ++key) {
      const bool operand =
          key < c.strings.size() ? string_operand[key] != NONE : boolean_operand[key - c.strings.size()] != NONE;
      // A string known only from scalar values has an empty range. It then becomes the rarest key
      // and no array is checked, which is the right answer.
      if (operand) consider(key);
    }
    for (const auto& [x, index] : number_operand) {
      auto it = c.number_keys.find(x);
      if (it == c.number_keys.end()) return set;  // no array holds it
      consider(c.strings.size() + 2 + it->second);
    }
  }
  if (rarest != NONE) {
    for (uint64_t p = c.posting_starts[rarest]; p < c.posting_starts[rarest + 1]; ++p) {
      const size_t a = c.postings[p];
      if (c.array_slots[a] >= slots) break;
      // An array holding the key several times is posted in adjacent entries, so comparing with
      // the previous entry is enough to check it once.
      if (p == c.posting_starts[rarest] || c.postings[p - 1] != a) check(a);
    }
    return set;
  }
  // Reached with arrays only when there are no operands. Zero found then equals zero wanted, so
  // each array below the limit is selected, empty ones included.
  for (size_t a = 0; a < c.array_count() && c.array_slots[a] < slots; ++a) check(a);
  return set;
}

// Evaluates one condition against its field's column. Range operators, $prefix, $size and $exists
// look at the first operand alone. An operand of a type the operator cannot use, such as a boolean
// for $gt, selects nothing.
SlotSet evaluate_condition(const Filter& f, const FieldColumn& column, size_t slots) {
  switch (f.op) {
  case FilterOp::Gt:
  case FilterOp::Gte:
  case FilterOp::Lt:
  case FilterOp::Lte:
  case FilterOp::Prefix: {
    if (f.operands.empty()) return SlotSet(slots);
    const FilterValue& operand = f.operands.front();
    if (operand.type == FilterValue::Type::Number && f.op != FilterOp::Prefix) {
      const double bound = operand.number;
      return select_slots(
          column, slots, false,
          [op = f.op, bound](Kind kind, double x) { return kind == Kind::Number && range_holds(op, x, bound); },
          [&](SlotSet& set) {
            // Decided once per distinct number.
            for (const auto& [x, key] : column.number_keys) {
              // Number keys come after the strings and the two booleans, hence the offset.
              if (range_holds(f.op, x, bound)) insert_posted(column, column.strings.size() + 2 + key, slots, set);
            }
            return true;
          });
    }
    if (operand.type != FilterValue::Type::String) return SlotSet(slots);
    // Decided once per distinct string, then looked up per value.
    std::vector<unsigned char> passes(column.strings.size());
    for (size_t i = 0; i < column.strings.size(); ++i) {
      const std::string& s = column.strings[i];
      // compare() clips to the end of a shorter string, so "re" does not pass for the prefix
      // "red".
      passes[i] = f.op == FilterOp::Prefix ? s.compare(0, operand.text.size(), operand.text) == 0
                                           : range_holds(f.op, s, operand.text);
    }
    const bool no_booleans[2] = {false, false};
    return select_slots(
        column, slots, false,
        [&passes](Kind kind, double x) { return kind == Kind::String && passes[static_cast<size_t>(x)]; },
        [&](SlotSet& set) { return insert_posted_strings(column, passes, no_booleans, slots, set); });
  }
  case FilterOp::All: return select_all_of(f, column, slots);
  case FilterOp::Size: {
    SlotSet set(slots);
    if (f.operands.empty() || f.operands.front().type != FilterValue::Type::Number) return set;
    const double size = f.operands.front().number;
    for (size_t a = 0; a < column.array_count() && column.array_slots[a] < slots; ++a) {
      // Compared as doubles, so an operand of 2.5 or -1 matches no array instead of being rounded.
      // With starts 0, 3, 5 the second array has 2 elements.
      if (static_cast<double>(column.array_starts[a + 1] - column.array_starts[a]) == size) {
        set.insert(column.array_slots[a]);
      }
    }
    return set;
  }
  case FilterOp::Exists: {
    // Without an operand the condition asks for presence. Null counts as present, since its kind
    // is Other.
    const bool present = f.operands.empty() || f.operands.front().boolean;
    SlotSet set(slots);
    const size_t stored = std::min(slots, column.kinds.size());
    for (size_t s = 0; s < stored; ++s) {
      if ((column.kinds[s] != Kind::Missing) == present) set.insert(s);
    }
    // Slots past the end of the column have no value for the field, so they belong to the absent
    // ones.
    if (!present) {
      for (size_t s = stored; s < slots; ++s) set.insert(s);
    }
    return set;
  }
  default: {
    // $eq, $ne, $in and $nin come here and share one test. They differ only in whether the result
    // is inverted, so $eq with several operands acts as $in.
    const Membership members(column, f);
    return select_slots(
        column, slots, f.op == FilterOp::Ne || f.op == FilterOp::Nin,
        [&members](Kind kind, double x) { return members.contains(kind, x); },
        [&](SlotSet& set) {
          auto number = [&](double x) {
            auto it = column.number_keys.find(x == 0 ? 0.0 : x);
            if (it != column.number_keys.end())
              insert_posted(column, column.strings.size() + 2 + it->second, slots, set);
          };
          for (const double x : members.numbers) number(x);
          return insert_posted_strings(column, members.strings, members.booleans, slots, set);
        });
  }
  }
}

void collect_fields(const Filter& f, std::vector<std::string>& out) {
  if (f.kind == Filter::Kind::Condition) {
    // Keeps the names distinct, as FieldReader needs, in the order they first appear in the
    // filter.
    if (std::find(out.begin(), out.end(), f.field) == out.end()) out.push_back(f.field);
    return;
  }
  for (const Filter& c : f.children) collect_fields(c, out);
}

// Combines the children's sets word by word, which works because they are all made for the same
// number of slots. column_of must know each field in the filter, as its result is dereferenced at
// once; select fills it from the same collect_fields walk.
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
  case Filter::Kind::Not: {
    // A Not without a child inverts an empty set and so selects every slot.
    SlotSet set = f.children.empty() ? SlotSet(slots) : evaluate(f.children.front(), slots, column_of);
    const SlotSet all = full_set(slots);
    // The mask clears the bits past the last slot that the inversion would set.
    for (size_t w = 0; w < set.words.size(); ++w) set.words[w] = ~set.words[w] & all.words[w];
    set_count(set);
    return set;
  }
  }
  return SlotSet(slots);
}

}  // namespace

namespace {

// The arrays one chunk of slots holds in one field, until their strings get ids.
struct StagedArrays {
  // Elements of successive arrays lie end to end, and the counts tell where to cut them.
  std::vector<std::pair<size_t, size_t>> arrays;  // slot, element count
  std::vector<RawScalar> elements;
};

uint32_t string_id(FieldColumn& c, std::string&& text) {
  // The map takes a copy of the text as its key before the text is moved into strings. The id is
  // the string's position there, so ids are dense and the two must grow together.
  auto [it, fresh] = c.string_ids.try_emplace(text, static_cast<uint32_t>(c.strings.size()));
  if (fresh) c.strings.push_back(std::move(text));
  return it->second;
}

// Appends an array's elements to the column and gives `slot` its index.
template <class Elements>
void append_array(FieldColumn& c, size_t slot, Elements begin, Elements end) {
  // The leading 0 lets array a span starts[a] to starts[a + 1]. An empty array repeats the
  // previous end.
  if (c.array_starts.empty()) c.array_starts.push_back(0);
  // Taken before the slot is added, so the first array gets index 0. Callers append in ascending
  // slot order, because the array walks stop at the first slot past their limit.
  c.values[slot] = static_cast<double>(c.array_count());
  c.array_slots.push_back(slot);
  for (Elements e = begin; e != end; ++e) {
    c.element_kinds.push_back(e->kind);
    c.element_values.push_back(e->kind == Kind::String ? string_id(c, std::move(e->text)) : e->number);
  }
  c.array_starts.push_back(c.element_kinds.size());
}

}  // namespace

// Parses each document once for all the given fields, in parallel chunks, then finishes the
// columns one after another. The caller holds the mutex, since the map and the byte total change
// here, and passes just fields that are not in the map.
void MetadataColumns::extract(const std::vector<std::string>& fields, size_t slots, const MetadataOf& metadata_of,
                              unsigned threads) const {
  // A column's slots are allocated when its first value is read, so that a
  // field no document has costs no memory per document, not even for a while.
  std::vector<std::unique_ptr<FieldColumn>> built;
  std::vector<std::once_flag> allocated(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) built.push_back(std::make_unique<FieldColumn>());
  const FieldReader reader(fields);
  // Strings get their ids afterwards, on one thread, in slot order.
  constexpr size_t CHUNK = 1024;
  // Rounded up: 2500 slots make 3 chunks, the last covering 2048 to 2499.
  const size_t chunks = (slots + CHUNK - 1) / CHUNK;
  // One list per chunk and field, so two workers do not append to the same one. With 3 fields,
  // field 1 of chunk 2 is at 2 * 3 + 1 = 7.
  std::vector<std::vector<std::pair<size_t, std::string>>> strings(chunks * fields.size());
  std::vector<StagedArrays> arrays(chunks * fields.size());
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
    // A simdjson parser holds the state of the document it is reading, so each worker has its own,
    // made with its first chunk and reused afterwards.
    if (!scratch[worker]) scratch[worker] = std::make_unique<Scratch>();
    Scratch& s = *scratch[worker];
    const size_t end = std::min(slots, (chunk + 1) * CHUNK);
    for (size_t slot = chunk * CHUNK; slot < end; ++slot) {
      reader.read(s.parser, s.buffer, s.key, metadata_of(slot), s.values);
      for (size_t f = 0; f < fields.size(); ++f) {
        RawValue& v = reader.value(s.values, f);
        if (v.kind == Kind::Missing) continue;
        FieldColumn& c = *built[f];
        // Workers may meet a field's first value at the same moment. One allocates and the others
        // wait here, so the writes below find vectors of full size that no longer move.
        std::call_once(allocated[f], [&c, slots] {
          c.kinds.assign(slots, Kind::Missing);
          c.values.assign(slots, 0.0);
        });
        // A slot belongs to one chunk, so workers write to different elements and need no lock.
        c.kinds[slot] = v.kind;
        if (v.kind == Kind::String) {
          strings[chunk * fields.size() + f].emplace_back(slot, std::move(v.text));
        } else if (v.kind == Kind::Array) {
          StagedArrays& staged = arrays[chunk * fields.size() + f];
          staged.arrays.emplace_back(slot, v.elements.size());
          for (RawScalar& e : v.elements) staged.elements.push_back(std::move(e));
        } else {
          // For Other the number carries no meaning; conditions test the kind before they read it.
          c.values[slot] = v.number;
        }
      }
    }
  });
  for (size_t f = 0; f < fields.size(); ++f) {
    FieldColumn& c = *built[f];
    // Going through the chunks in order makes the ids and the array order independent of how the
    // work was spread over threads.
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
      for (auto& [slot, text] : strings[chunk * fields.size() + f]) c.values[slot] = string_id(c, std::move(text));
      StagedArrays& staged = arrays[chunk * fields.size() + f];
      auto element = staged.elements.begin();
      for (const auto& [slot, count] : staged.arrays) {
        append_array(c, slot, element, element + static_cast<ptrdiff_t>(count));
        element += static_cast<ptrdiff_t>(count);
      }
      // Frees the staged values chunk by chunk, so they do not all stay in memory beside the
      // finished column.
      staged = StagedArrays();
    }
    c.slots = slots;
    // Has to follow the last string_id call: a string added later would shift the keys of the
    // booleans and numbers.
    c.index();
    Entry entry;
    // Measured after index(), so the postings are included, and before the column is moved away.
    entry.bytes = c.memory_bytes() + sizeof(FieldColumn) + sizeof(Entry) + fields[f].size() + 64;
    entry.column = std::move(built[f]);
    bytes_ += entry.bytes;
    columns_.insert_or_assign(fields[f], std::move(entry));
  }
}

// Drops the least recently used columns until the total fits. A column larger than the limit goes
// too, even if it was just built, which is why callers take their shared pointer first.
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

// Reads the new slots alone and keeps what is stored for the earlier ones, so changed metadata in
// those is not noticed. The field must already be in the map, and the caller holds the mutex.
void MetadataColumns::extend(const std::string& field, size_t slots, const MetadataOf& metadata_of) const {
  Entry& entry = columns_.at(field);
  // A copy: searches still running may hold the column as it was.
  auto c = std::make_shared<FieldColumn>(*entry.column);
  const size_t from = c->slots;
  const FieldReader reader({field});
  simdjson::ondemand::parser parser;
  std::string buffer, key;
  std::vector<RawValue> values;
  for (size_t slot = from; slot < slots; ++slot) {
    reader.read(parser, buffer, key, metadata_of(slot), values);
    RawValue& v = reader.value(values, 0);
    if (v.kind == Kind::Missing) continue;
    // Grown at the first value found, so a field still absent from all documents takes no memory
    // per slot. Slots skipped until then are filled in as Missing.
    if (c->kinds.size() < slots) {
      c->kinds.resize(slots, Kind::Missing);
      c->values.resize(slots, 0.0);
    }
    c->kinds[slot] = v.kind;
    if (v.kind == Kind::String) {
      c->values[slot] = string_id(*c, std::move(v.text));
    } else if (v.kind == Kind::Array) {
      append_array(*c, slot, v.elements.begin(), v.elements.end());
    } else {
      c->values[slot] = v.number;
    }
  }
  c->slots = slots;
  // Rebuilt as a whole, because new strings move the keys of the booleans and numbers.
  c->index();
  const size_t bytes = c->memory_bytes() + sizeof(FieldColumn) + sizeof(Entry) + field.size() + 64;
  // The copy may have less spare capacity than the old column, making the difference negative.
  // Unsigned arithmetic wraps, and the sum still comes out right.
  bytes_ += bytes - entry.bytes;
  entry.bytes = bytes;
  // Searches holding the old column keep it alive; later ones get this one.
  entry.column = std::move(c);
}

// Columns held by running searches live on until those finish. The memory limit and the clock are
// kept.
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
    // Missing fields are extracted together, so a document is parsed once however many there are.
    // The mutex stays held meanwhile, so two searches do not build the same field twice.
    if (!missing.empty()) extract(missing, slots, metadata_of, threads);
    // A separate pass after all building, when every field is in the map. Eviction waits until the
    // pointers are taken, or at() could miss a field that was just dropped.
    for (const std::string& f : fields) {
      Entry& entry = columns_.at(f);
      entry.last_used = ++clock_;
      found.emplace(f, entry.column);
    }
    evict_to_limit();
  }
  // Runs without the mutex, so searches can evaluate side by side. The raw pointers stay valid
  // because found outlives the call.
  return evaluate(filter, slots, [&found](const std::string& field) { return found.at(field).get(); });
}

std::shared_ptr<const FieldColumn> MetadataColumns::column(const std::string& field, size_t slots,
                                                           const MetadataOf& metadata_of, unsigned threads) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = columns_.find(field);
  if (it == columns_.end())
    extract({field}, slots, metadata_of, threads);
  else if (it->second.column->slots < slots)
    extend(field, slots, metadata_of);
  Entry& entry = columns_.at(field);
  entry.last_used = ++clock_;
  // Taken before eviction, which may remove this very column; the caller's pointer then keeps it
  // alive.
  std::shared_ptr<const FieldColumn> out = entry.column;
  evict_to_limit();
  return out;
}

// Lowering the limit frees columns at once instead of at the next search.
void MetadataColumns::set_memory_limit(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = bytes;
  evict_to_limit();
}

size_t MetadataColumns::memory_limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

// Counts the columns in the map. One that was evicted but is still held by a caller takes memory
// that is not included here.
size_t MetadataColumns::memory_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

size_t MetadataColumns::field_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return columns_.size();
}

}  // namespace hybridstore
