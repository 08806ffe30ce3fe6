// Which query terms each search result holds, for highlighting: looked up in
// the keyword index's postings, so that it agrees with what the search scored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "columns/keyword_index.h"

namespace hybridstore {

// Result i holds terms[indices[offsets[i]]] ... terms[indices[offsets[i + 1] - 1]],
// in the order the query first names them.
struct MatchedTerms {
  std::vector<std::string> terms;  // the query's distinct terms, in query order
  std::vector<uint32_t> offsets{0};
  std::vector<uint32_t> indices;
};

// The query terms held by each of `slots`; the index's posting lists must be
// ordered by slot (as they are once the store is finalized).
MatchedTerms matched_terms(const KeywordIndex& index, const std::vector<std::string>& query_terms,
                           const std::vector<size_t>& slots);

}  // namespace hybridstore
