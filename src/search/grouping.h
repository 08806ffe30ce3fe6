// Grouping a ranking by a metadata field: the best groups, each with its best documents.
#pragma once

#include <cstddef>
#include <vector>

#include "search/filter.h"

namespace hybridstore {

// What grouping a ranking's prefix found: the positions of the documents
// kept, group after group (a group's place is its best document's), each
// group's best first, and the group each belongs to (0 for the best group).
struct Groups {
  std::vector<size_t> positions;
  std::vector<size_t> group_of;
  // Whether the prefix settles the answer: it held `groups` groups each with
  // `per_group` documents. A longer prefix may otherwise add to them.
  bool settled = false;
};

// The first `groups` groups of the ranked slots (best first), each with its
// first `per_group` documents. Documents share a group when the column holds
// the same string, number or boolean for them; each document without such a
// value (missing, null, an object or an array) is a group of its own.
Groups group_ranking(const std::vector<size_t>& slots, const FieldColumn& column, size_t groups, size_t per_group);

}  // namespace hybridstore
