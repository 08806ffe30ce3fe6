/*
 * Pairs each distinct query term with its posting list, then looks every result slot up in those
 * lists by binary search, writing term indices to one flat array that offsets divides by result.
 */
#include "search/matched_terms.h"

#include <algorithm>

namespace hybridstore {

MatchedTerms matched_terms(const KeywordIndex& index, const std::vector<std::string>& query_terms,
                           const std::vector<size_t>& slots) {
  MatchedTerms out;
  std::vector<const PostingList*> lists;
  for (const std::string& term : query_terms) {
    if (std::find(out.terms.begin(), out.terms.end(), term) != out.terms.end()) continue;
    out.terms.push_back(term);
    lists.push_back(index.postings(term));
  }
  out.offsets.reserve(slots.size() + 1);
  for (size_t slot : slots) {
    for (size_t t = 0; t < lists.size(); ++t) {
      const PostingList* list = lists[t];
      // A null list still keeps its place, so t indexes lists and out.terms alike.
      if (list == nullptr) continue;
      auto it =
          std::lower_bound(list->begin(), list->end(), slot, [](const Posting& p, size_t s) { return p.slot < s; });
      if (it != list->end() && it->slot == slot) out.indices.push_back(static_cast<uint32_t>(t));
    }
    // Pushed even without a match: two hits, then none, give offsets 0, 2, 2.
    out.offsets.push_back(static_cast<uint32_t>(out.indices.size()));
  }
  return out;
}

}  // namespace hybridstore
