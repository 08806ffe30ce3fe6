#include "search/grouping.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "absl/container/flat_hash_map.h"

namespace hybridstore {

Groups group_ranking(const std::vector<size_t>& slots, const FieldColumn& column, size_t groups, size_t per_group) {
  using Kind = FieldColumn::Kind;
  Groups out;
  // Each group's documents so far, in the order its best came.
  std::vector<std::vector<size_t>> members;
  absl::flat_hash_map<std::pair<uint8_t, uint64_t>, size_t> group_of;
  size_t full = 0;  // groups holding per_group documents
  for (size_t i = 0; i < slots.size(); ++i) {
    const size_t slot = slots[i];
    const Kind kind = slot < column.kinds.size() ? column.kinds[slot] : Kind::Missing;
    size_t g = members.size();
    if (kind == Kind::String || kind == Kind::Number || kind == Kind::Boolean) {
      double value = column.values[slot];
      if (value == 0) value = 0;  // -0 and 0 are one number
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      const auto [it, fresh] = group_of.try_emplace({static_cast<uint8_t>(kind), bits}, members.size());
      g = it->second;
    }
    if (g == members.size()) {
      if (members.size() == groups) continue;  // past the last group kept: only the kept ones may still grow
      members.emplace_back();
    }
    std::vector<size_t>& group = members[g];
    if (group.size() == per_group) continue;
    group.push_back(i);
    if (group.size() == per_group && ++full == groups) {
      out.settled = true;
      break;
    }
  }
  for (size_t g = 0; g < members.size(); ++g) {
    for (size_t i : members[g]) {
      out.positions.push_back(i);
      out.group_of.push_back(g);
    }
  }
  return out;
}

}  // namespace hybridstore
