#include "search/search.h"

#include <cstdint>
#include <limits>
#include <unordered_map>

#include "base/thread_pool.h"
#include "kernels/kernels.h"
#include "search/quantized_search.h"

namespace hybridstore {

namespace {

// Rows scored per claim of the vector scan: small enough that a thread the OS
// sets aside holds up little of a pass, and that passes split evenly.
constexpr size_t SCAN_BLOCK = 128;
// What scoring one posting costs, as bytes of reading for workers_for (the
// pool's measured crossover for posting lists).
constexpr size_t POSTING_BYTES = 256;

// (score, slot) pairs as the (slot, score) pairs of keyword and hybrid results.
ScoredHits by_slot(std::vector<std::pair<double, size_t>>&& best) {
  ScoredHits hits;
  hits.reserve(best.size());
  for (const auto& [score, slot] : best) hits.emplace_back(slot, score);
  return hits;
}

double idf_of(size_t n, int df) {
  const double numerator = static_cast<double>(static_cast<int64_t>(n) - df) + 0.5;
  return std::log(numerator / (df + 0.5) + 1.0);
}

// What one query term adds to a document's score, divided by the term's idf:
// the score grows by fma(idf, weight, score).
inline double bm25_weight(double tf, double dl, double avgdl, const Bm25Parameters& p) {
  const double norm = std::fma(p.b, dl / avgdl, 1.0 - p.b);
  const double part = ((p.k1 + 1.0) * tf) / std::fma(p.k1, norm, tf);
  return part + p.delta;
}

}  // namespace

float inner_product(const float* a, const float* b, size_t n) { return dot(a, b, n); }

std::vector<float> normalize_query(const float* values, size_t n) {
  std::vector<float> q(values, values + n);
  scale_to_unit_length(q.data(), n, 1e-10f);
  return q;
}

std::unique_ptr<Bm25Scratch> Bm25ScratchPool::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!idle_.empty()) {
    std::unique_ptr<Bm25Scratch> s = std::move(idle_.back());
    idle_.pop_back();
    return s;
  }
  // Room to give every scratch back without allocating.
  idle_.reserve(made_ + 1);
  auto s = std::make_unique<Bm25Scratch>();
  ++made_;
  return s;
}

void Bm25ScratchPool::prepare(Bm25Scratch& s, size_t n) {
  if (s.sums.size() < n || s.stamps.size() < n) {
    const size_t before = s.sums.capacity() * sizeof(double) + s.stamps.capacity() * sizeof(uint32_t);
    if (s.sums.size() < n) s.sums.resize(n);
    if (s.stamps.size() < n) s.stamps.resize(n, 0);
    bytes_.fetch_add(s.sums.capacity() * sizeof(double) + s.stamps.capacity() * sizeof(uint32_t) - before);
  }
  if (++s.generation == 0) {
    std::fill(s.stamps.begin(), s.stamps.end(), 0);
    s.generation = 1;
  }
}

Bm25ScratchPool::Lease::Lease(Bm25ScratchPool& pool, size_t n) : pool_(pool), scratch_(pool.acquire()) {
  try {
    pool.prepare(*scratch_, n);
  } catch (...) {
    pool.give_back(std::move(scratch_));
    throw;
  }
}

void Bm25ScratchPool::give_back(std::unique_ptr<Bm25Scratch> s) {
  if (!s) return;
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(s));
}

VectorHits vector_search(const EmbeddingMatrix& rows, size_t n, const float* query, size_t k, unsigned threads,
                         const SlotSet* only) {
  if (n == 0 || k == 0) return {};
  k = std::min(k, n);
  const size_t dim = rows.dimension();
  const size_t chunk_rows = rows.chunk_rows();
  const size_t block = std::min(SCAN_BLOCK, chunk_rows);  // both powers of two: blocks never straddle chunks
  const size_t blocks = (n + block - 1) / block;
  const unsigned workers_used = workers_for(n * dim * sizeof(float), threads == 0 ? 1 : threads);
  struct Worker {
    TopK<float> top;
    std::vector<float> scores;
  };
  std::vector<Worker> workers;
  workers.reserve(workers_used);
  for (unsigned w = 0; w < workers_used; ++w) workers.push_back({TopK<float>(k), std::vector<float>(block)});
  parallel_for(blocks, workers_used, [&](size_t b, unsigned w) {
    const size_t lo = b * block;
    const size_t count = std::min(n, lo + block) - lo;
    Worker& me = workers[w];
    size_t members = count;
    if (only != nullptr) {
      members = only->count_in(lo, lo + count);
      if (members == 0) return;
    }
    const float* first = dim == 0 ? nullptr : rows.chunk(lo / chunk_rows) + (lo % chunk_rows) * dim;
    if (dim == 0) {
      for (size_t i = 0; i < count; ++i)
        if (only == nullptr || only->contains(lo + i)) me.top.push(0.0f, lo + i);
    } else if (members == count) {
      dot_rows(query, first, count, dim, dim, me.scores.data());
      for (size_t i = 0; i < count; ++i) me.top.push(me.scores[i], lo + i);
    } else if (members * 4 >= count) {
      // Runs of members, each scored in one call: rows outside the set (a
      // few removed documents, say) are not read at all.
      for (size_t i = 0; i < count;) {
        if (!only->contains(lo + i)) {
          ++i;
          continue;
        }
        size_t end = i + 1;
        while (end < count && only->contains(lo + end)) ++end;
        dot_rows(query, first + i * dim, end - i, dim, dim, me.scores.data() + i);
        for (; i < end; ++i) me.top.push(me.scores[i], lo + i);
      }
    } else {
      for (size_t i = 0; i < count; ++i)
        if (only->contains(lo + i)) me.top.push(dot(query, first + i * dim, dim), lo + i);
    }
  });
  TopK<float> best(k);
  for (const Worker& w : workers) best.merge(w.top);
  return best.take_best();
}

namespace {

// One query token's list (null when no document holds it) and idf.
struct Bm25Term {
  const PostingList* list;
  double idf;
};

// A query term as the pruned ranking walks it: its list, its block bounds
// and what it can add to a score at most.
struct PrunedTerm {
  const PostingList* list;
  const std::vector<BlockBound>* blocks;  // null: the list is one block
  double idf;
  unsigned repeats;  // how often the query holds it
  BlockBound whole;  // the bound of the whole list
  double bound = 0;  // the most it adds to any score
};

// Bounds are widened by this much, far beyond the rounding of the few
// operations that form a score, so that no score exceeds its bound.
constexpr double BOUND_SLACK = 1.0 + 1e-9;

// The first posting of [p, end) whose slot is at least target.
const Posting* skip_to(const Posting* p, const Posting* end, uint32_t target) {
  if (p == end || p->slot >= target) return p;
  // Galloping: the target is usually near, sometimes far.
  const Posting* below = p;  // below->slot < target
  const Posting* hi = end;
  for (size_t step = 1; step < static_cast<size_t>(end - below); step *= 2) {
    if (below[step].slot >= target) {
      hi = below + step;
      break;
    }
    below += step;
  }
  return std::lower_bound(below + 1, hi, target, [](const Posting& q, uint32_t s) { return q.slot < s; });
}

// The k best of slots [lo, hi) by document-at-a-time scoring that skips
// documents, and blocks of them, whose score bound cannot reach the k-th best
// score found so far here or in another range (`shared`). Scores are formed
// term by term in query order, as the exhaustive ranking forms them.
TopK<double> pruned_range(const KeywordIndex& index, const std::vector<PrunedTerm>& terms,
                          const std::vector<size_t>& order_of_token, const std::vector<size_t>& by_bound,
                          const std::vector<double>& prefix, double avgdl, const Bm25Parameters& p, uint32_t lo,
                          uint32_t hi, size_t k, const SlotSet* only, bool in_float, std::atomic<double>& shared) {
  const size_t u = by_bound.size();
  struct Cursor {
    const Posting* at;
    const Posting* end;
    const Posting* base;
    // The block `at` is in, with its bound, worked out when `at` leaves it.
    size_t block = SIZE_MAX;
    const BlockBound* bound = nullptr;
    double most = 0;
  };
  std::vector<Cursor> cursors(u);
  for (size_t i = 0; i < u; ++i) {
    const PostingList& list = *terms[by_bound[i]].list;
    auto before = [](const Posting& q, uint32_t s) { return q.slot < s; };
    const Posting* begin = std::lower_bound(list.data(), list.data() + list.size(), lo, before);
    cursors[i].at = begin;
    cursors[i].end = std::lower_bound(begin, list.data() + list.size(), hi, before);
    cursors[i].base = list.data();
  }
  auto rounded = [in_float](double x) { return in_float ? static_cast<double>(static_cast<float>(x)) : x; };
  // Cursor i with its current block's bound up to date.
  auto current = [&](size_t i) -> const Cursor& {
    Cursor& c = cursors[i];
    const PrunedTerm& t = terms[by_bound[i]];
    const size_t block = t.blocks == nullptr ? 0 : static_cast<size_t>(c.at - c.base) / KeywordIndex::BOUND_BLOCK;
    if (block != c.block) {
      c.block = block;
      c.bound = t.blocks == nullptr ? &t.whole : &(*t.blocks)[block];
      c.most = t.repeats * t.idf * bm25_weight(c.bound->max_tf, c.bound->min_length, avgdl, p) * BOUND_SLACK;
    }
    return c;
  };

  TopK<double> best(k);
  double threshold = -std::numeric_limits<double>::infinity();
  size_t essential = 0;  // terms by_bound[0, essential) cannot make a document enter alone
  std::vector<uint32_t> tf_of(terms.size(), 0);
  std::vector<double> weight_of(terms.size(), 0.0);
  for (;;) {
    threshold = std::max(threshold, shared.load(std::memory_order_relaxed));
    while (essential < u && rounded(prefix[essential + 1] * BOUND_SLACK) < threshold) ++essential;
    if (essential == u) break;
    uint32_t d = UINT32_MAX;
    for (size_t i = essential; i < u; ++i)
      if (cursors[i].at != cursors[i].end) d = std::min(d, cursors[i].at->slot);
    if (d == UINT32_MAX) break;

    // Until k documents are found every document enters; bounds are for after.
    const bool bounded = threshold > -std::numeric_limits<double>::infinity();
    if (bounded) {
      // Every document up to the first end of a current block is bounded by
      // those blocks' bounds.
      double block_bound = prefix[essential];
      uint32_t last = hi - 1;
      for (size_t i = essential; i < u; ++i) {
        if (cursors[i].at == cursors[i].end) continue;
        const Cursor& c = current(i);
        block_bound += c.most;
        last = std::min(last, c.bound->last_slot);
      }
      if (rounded(block_bound * BOUND_SLACK) < threshold) {
        for (size_t i = essential; i < u; ++i) cursors[i].at = skip_to(cursors[i].at, cursors[i].end, last + 1);
        continue;
      }
    }

    // The document's own term frequencies with its blocks' shortest length
    // bound it without reading its length, which is a cache miss. A removed
    // document's postings hold a term frequency of 0: it never enters.
    bool wanted = only == nullptr || only->contains(d);
    for (size_t i = essential; wanted && i < u; ++i)
      if (cursors[i].at != cursors[i].end && cursors[i].at->slot == d && cursors[i].at->tf == 0) wanted = false;
    if (wanted && bounded) {
      double optimistic = prefix[essential];
      for (size_t i = essential; i < u; ++i) {
        if (cursors[i].at == cursors[i].end || cursors[i].at->slot != d) continue;
        const Cursor& c = current(i);
        const PrunedTerm& t = terms[by_bound[i]];
        optimistic += t.repeats * t.idf * bm25_weight(c.at->tf, c.bound->min_length, avgdl, p) * BOUND_SLACK;
      }
      wanted = !(rounded(optimistic * BOUND_SLACK) < threshold);
    }
    double partial = 0;
    double remaining = prefix[essential];
    const double dl = wanted ? static_cast<double>(index.doc_length(d)) : 0.0;
    for (size_t i = essential; i < u; ++i) {
      Cursor& c = cursors[i];
      if (c.at == c.end || c.at->slot != d) continue;
      const PrunedTerm& t = terms[by_bound[i]];
      tf_of[by_bound[i]] = c.at->tf;
      if (wanted) {
        weight_of[by_bound[i]] = bm25_weight(c.at->tf, dl, avgdl, p);
        partial += t.repeats * t.idf * weight_of[by_bound[i]];
      }
      ++c.at;
    }
    bool enters = wanted;
    for (size_t i = essential; enters && i-- > 0;) {
      if (rounded((partial + remaining) * BOUND_SLACK) < threshold) {
        enters = false;
        break;
      }
      const PrunedTerm& t = terms[by_bound[i]];
      remaining -= t.bound;
      Cursor& c = cursors[i];
      c.at = skip_to(c.at, c.end, d);
      if (c.at != c.end && c.at->slot == d) {
        tf_of[by_bound[i]] = c.at->tf;
        weight_of[by_bound[i]] = bm25_weight(c.at->tf, dl, avgdl, p);
        partial += t.repeats * t.idf * weight_of[by_bound[i]];
      }
    }
    if (enters && !(rounded(partial * BOUND_SLACK) < threshold)) {
      double sum = 0.0;
      for (size_t term : order_of_token) {
        if (tf_of[term] == 0) continue;
        sum = std::fma(terms[term].idf, weight_of[term], sum);
      }
      best.push(rounded(sum), d);
      if (best.heap.size() == k) {
        const double kth = best.heap.front().first;
        if (kth > threshold) {
          threshold = kth;
          double seen = shared.load(std::memory_order_relaxed);
          while (seen < kth && !shared.compare_exchange_weak(seen, kth, std::memory_order_relaxed)) {
          }
        }
      }
    }
    for (size_t term = 0; term < terms.size(); ++term) tf_of[term] = 0;
  }
  return best;
}

ScoredHits pruned_ranking(const KeywordIndex& index, size_t n, const Bm25Parameters& p,
                          const std::vector<std::string>& tokens, const std::vector<Bm25Term>& token_terms, size_t k,
                          unsigned threads, const SlotSet* only, bool in_float) {
  // Over the stored documents, as the exhaustive ranking takes it: some slots
  // may hold removed ones.
  const double avgdl =
      static_cast<double>(static_cast<uint64_t>(index.total_tokens())) / static_cast<double>(index.documents());
  std::vector<PrunedTerm> terms;
  std::vector<size_t> order_of_token;
  std::unordered_map<const PostingList*, size_t> unique;
  size_t total = 0;
  for (size_t i = 0; i < token_terms.size(); ++i) {
    const Bm25Term& tt = token_terms[i];
    if (tt.list == nullptr || tt.list->empty()) continue;
    auto [it, inserted] = unique.try_emplace(tt.list, terms.size());
    if (inserted) {
      PrunedTerm t{tt.list, index.block_bounds(tokens[i]), tt.idf, 0, {UINT32_MAX, 0, UINT32_MAX}};
      for (const Posting& q : *tt.list) {
        if (t.blocks != nullptr) break;
        t.whole.max_tf = std::max(t.whole.max_tf, q.tf);
        t.whole.min_length = std::min(t.whole.min_length, index.doc_length(q.slot));
      }
      if (t.blocks != nullptr) {
        for (const BlockBound& b : *t.blocks) {
          t.whole.max_tf = std::max(t.whole.max_tf, b.max_tf);
          t.whole.min_length = std::min(t.whole.min_length, b.min_length);
        }
      }
      terms.push_back(t);
      total += tt.list->size();
    }
    order_of_token.push_back(it->second);
    ++terms[it->second].repeats;
  }
  for (PrunedTerm& t : terms)
    t.bound = t.repeats * t.idf * bm25_weight(t.whole.max_tf, t.whole.min_length, avgdl, p) * BOUND_SLACK;
  std::vector<size_t> by_bound(terms.size());
  for (size_t i = 0; i < by_bound.size(); ++i) by_bound[i] = i;
  std::sort(by_bound.begin(), by_bound.end(), [&](size_t a, size_t b) { return terms[a].bound < terms[b].bound; });
  std::vector<double> prefix(by_bound.size() + 1, 0.0);
  for (size_t i = 0; i < by_bound.size(); ++i) prefix[i + 1] = prefix[i] + terms[by_bound[i]].bound;

  const unsigned workers = workers_for(total * POSTING_BYTES / 8, threads == 0 ? 1 : threads);
  const size_t ranges = workers == 1 ? 1 : std::min<size_t>(size_t{workers} * 2, (n + 4095) / 4096);
  const size_t span = (n + ranges - 1) / ranges;
  std::vector<TopK<double>> found(ranges, TopK<double>(k, 0));
  std::atomic<double> shared{-std::numeric_limits<double>::infinity()};
  parallel_for(ranges, workers, [&](size_t r, unsigned) {
    const uint32_t lo = static_cast<uint32_t>(r * span);
    const uint32_t hi = static_cast<uint32_t>(std::min(n, (r + 1) * span));
    if (lo < hi)
      found[r] =
          pruned_range(index, terms, order_of_token, by_bound, prefix, avgdl, p, lo, hi, k, only, in_float, shared);
  });
  size_t count = 0;
  for (const TopK<double>& f : found) count += f.heap.size();
  TopK<double> best(k, count);
  for (const TopK<double>& f : found) best.merge(f);
  return by_slot(best.take_best());
}

// The BM25+ ranking behind keyword and hybrid search. With in_float, scores
// are rounded to single precision before they are ranked, as vector scores are.
ScoredHits bm25_ranking(const KeywordIndex& index, size_t n, const Bm25Parameters& p,
                        const std::vector<std::string>& tokens, size_t k, unsigned threads, const SlotSet* only,
                        Bm25ScratchPool& pool, bool in_float, bool prune) {
  // The statistics count the documents that are stored, not the slots, some
  // of which may hold removed documents.
  const size_t documents = index.documents();
  if (n == 0 || documents == 0 || k == 0 || tokens.empty()) return {};
  const double avgdl =
      static_cast<double>(static_cast<uint64_t>(index.total_tokens())) / static_cast<double>(documents);

  // Each token's list and idf, repeated tokens included (they count twice).
  using Term = Bm25Term;
  std::vector<Term> terms;
  terms.reserve(tokens.size());
  // Not an Abseil map: one whose first allocation fails is left unsafe to destroy.
  std::unordered_map<std::string_view, size_t> first_of;
  size_t total = 0;
  for (const std::string& token : tokens) {
    auto [it, inserted] = first_of.try_emplace(token, terms.size());
    if (!inserted) {
      terms.push_back(terms[it->second]);
    } else {
      const PostingList* list = index.postings(token);
      terms.push_back({list, idf_of(documents, index.doc_freq(token, list))});
    }
    if (terms.back().list != nullptr) total += terms.back().list->size();
  }
  if (total == 0) return {};

  // A top-k from far fewer documents than match: walk the lists together and
  // skip what cannot enter (with k near the matches, walking them together
  // costs about what it skips). The bounds hold while a weight grows with the
  // term frequency and falls with the document's length.
  if (prune && k != SIZE_MAX && k * 64 < total && p.k1 >= 0 && p.b >= 0 && p.b <= 1 && p.delta >= 0 && avgdl > 0 &&
      std::isfinite(p.k1) && std::isfinite(p.delta))
    return pruned_ranking(index, n, p, tokens, terms, k, threads, only, in_float);

  Bm25ScratchPool::Lease lease(pool, n);
  Bm25Scratch& scratch = *lease;
  double* sums = scratch.sums.data();
  uint32_t* stamps = scratch.stamps.data();
  const uint32_t generation = scratch.generation;

  // Slot ranges, each scored by one worker for every token in query order, so
  // that every sum is formed in the same order as on one thread.
  const unsigned workers = workers_for(total * POSTING_BYTES, threads == 0 ? 1 : threads);
  const size_t ranges = workers == 1 ? 1 : std::min<size_t>(size_t{workers} * 4, (n + 4095) / 4096);
  const size_t span = (n + ranges - 1) / ranges;
  std::vector<TopK<double>> found(ranges, TopK<double>(k, 0));
  parallel_for(ranges, workers, [&](size_t r, unsigned) {
    const uint32_t lo = static_cast<uint32_t>(r * span);
    const uint32_t hi = static_cast<uint32_t>(std::min(n, (r + 1) * span));
    std::vector<uint32_t> touched;
    for (const Term& term : terms) {
      if (term.list == nullptr) continue;
      const Posting* begin = term.list->data();
      const Posting* end = begin + term.list->size();
      if (ranges > 1) {
        auto before = [](const Posting& q, uint32_t s) { return q.slot < s; };
        begin = std::lower_bound(begin, end, lo, before);
        end = std::lower_bound(begin, end, hi, before);
      }
      for (const Posting* q = begin; q != end; ++q) {
        const uint32_t d = q->slot;
        if (q->tf == 0) continue;  // a removed document's
        if (only != nullptr && !only->contains(d)) continue;
        const double w = bm25_weight(static_cast<double>(q->tf), static_cast<double>(index.doc_length(d)), avgdl, p);
        if (stamps[d] != generation) {
          touched.push_back(d);
          stamps[d] = generation;
          sums[d] = 0.0;
        }
        sums[d] = std::fma(term.idf, w, sums[d]);
      }
    }
    TopK<double>& mine = found[r];
    mine.heap.reserve(std::min(k, touched.size()) + 1);
    for (uint32_t d : touched) mine.push(in_float ? static_cast<float>(sums[d]) : sums[d], d);
  });

  size_t count = 0;
  for (const TopK<double>& f : found) count += f.heap.size();
  TopK<double> best(k, count);
  for (const TopK<double>& f : found) best.merge(f);
  return by_slot(best.take_best());
}

}  // namespace

ScoredHits bm25_search(const KeywordIndex& index, size_t n, const Bm25Parameters& parameters,
                       const std::vector<std::string>& tokens, size_t k, unsigned threads, const SlotSet* only,
                       Bm25ScratchPool& scratch, bool prune) {
  return bm25_ranking(index, n, parameters, tokens, k, threads, only, scratch, false, prune);
}

namespace {

// One side's candidates (its ranking cut by its minimum) and what each adds
// before its weight: 1 / (K + rank + 1) for RRF, the normalized score for a
// linear fusion.
template <class Hit, class ScoreOf, class SlotOf>
void side_values(const std::vector<Hit>& ranking, double min_score, const Fusion& fusion, ScoreOf score_of,
                 SlotOf slot_of, std::vector<std::pair<size_t, float>>& kept, std::vector<double>& values) {
  for (const Hit& hit : ranking)
    if (!(static_cast<double>(score_of(hit)) < min_score)) kept.emplace_back(slot_of(hit), score_of(hit));
  const size_t m = kept.size();
  values.resize(m);
  if (fusion.method == Fusion::Method::RRF) {
    for (size_t r = 0; r < m; ++r) values[r] = 1.0 / ((static_cast<double>(r) + fusion.rank_constant) + 1.0);
    return;
  }
  for (size_t r = 0; r < m; ++r) values[r] = kept[r].second;
  if (m == 0 || fusion.normalize == Fusion::Normalize::NONE) return;
  if (fusion.normalize == Fusion::Normalize::MINMAX) {
    double lo = values[0], hi = values[0];
    for (double v : values) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    for (double& v : values) v = hi == lo ? 1.0 : (v - lo) / (hi - lo);
    return;
  }
  // z-scores with the population deviation, sums taken in rank order.
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(m);
  double squares = 0;
  for (double v : values) squares = std::fma(v - mean, v - mean, squares);
  const double sigma = std::sqrt(squares / static_cast<double>(m));
  for (double& v : values) v = sigma == 0 ? 0.0 : (v - mean) / sigma;
}

}  // namespace

ScoredHits fuse_rankings(const VectorHits& vector, const ScoredHits& keyword, const HybridRequest& request,
                         std::vector<SidePlaces>* places) {
  if (places != nullptr) places->clear();
  std::vector<std::pair<size_t, float>> vector_kept, keyword_kept;
  std::vector<double> vector_values, keyword_values;
  side_values(
      vector, request.min_vector, request.fusion, [](const auto& h) { return h.first; },
      [](const auto& h) { return h.second; }, vector_kept, vector_values);
  side_values(
      keyword, request.min_keyword, request.fusion, [](const auto& h) { return static_cast<float>(h.second); },
      [](const auto& h) { return h.first; }, keyword_kept, keyword_values);

  // Each document's vector contribution first, then its keyword one, with
  // its rank on each side (NONE where it was not a candidate).
  struct Entry {
    size_t slot;
    double score;
    size_t vector_rank;
    size_t keyword_rank;
  };
  constexpr size_t NONE = SIZE_MAX;
  std::vector<Entry> result;
  result.reserve(vector_kept.size() + keyword_kept.size());
  for (size_t r = 0; r < vector_kept.size(); ++r)
    result.push_back({vector_kept[r].first, std::fma(request.vector_weight, vector_values[r], 0.0), r, NONE});
  std::sort(result.begin(), result.end(), [](const Entry& a, const Entry& b) { return a.slot < b.slot; });
  const auto from_vector = static_cast<std::ptrdiff_t>(result.size());
  for (size_t r = 0; r < keyword_kept.size(); ++r) {
    const size_t slot = keyword_kept[r].first;
    auto it = std::lower_bound(result.begin(), result.begin() + from_vector, slot,
                               [](const Entry& a, size_t s) { return a.slot < s; });
    if (it != result.begin() + from_vector && it->slot == slot) {
      it->score = std::fma(request.keyword_weight, keyword_values[r], it->score);
      it->keyword_rank = r;
    } else {
      result.push_back({slot, std::fma(request.keyword_weight, keyword_values[r], 0.0), NONE, r});
    }
  }
  const size_t k = std::min(request.k, result.size());
  TopK<double> best(k, result.size());
  for (const Entry& e : result)
    if (!(e.score < request.min_fused)) best.push(e.score, e.slot);
  ScoredHits fused = by_slot(best.take_best());
  if (places == nullptr) return fused;
  std::sort(result.begin(), result.end(), [](const Entry& a, const Entry& b) { return a.slot < b.slot; });
  places->reserve(fused.size());
  for (const auto& hit : fused) {
    const Entry& e =
        *std::lower_bound(result.begin(), result.end(), hit.first, [](const Entry& a, size_t s) { return a.slot < s; });
    SidePlaces p;
    if (e.vector_rank != NONE) {
      p.vector_rank = static_cast<uint32_t>(e.vector_rank);
      p.vector_score = vector_kept[e.vector_rank].second;
    }
    if (e.keyword_rank != NONE) {
      p.keyword_rank = static_cast<uint32_t>(e.keyword_rank);
      p.keyword_score = keyword_kept[e.keyword_rank].second;
    }
    places->push_back(p);
  }
  return fused;
}

ScoredHits hybrid_search(const EmbeddingMatrix& rows, const KeywordIndex& index, size_t n,
                         const Bm25Parameters& parameters, const float* query, const std::vector<std::string>& tokens,
                         const HybridRequest& request, unsigned threads, const SlotSet* only, Bm25ScratchPool& scratch,
                         const QuantizedMatrix* codes, bool prune, std::vector<SidePlaces>* places) {
  if (places != nullptr) places->clear();
  if (n == 0 || request.k == 0) return {};
  const size_t k = std::min(request.k, n);
  // Each ranking is cut to `candidates` (at least k) before fusion, the result to k.
  const size_t depth = std::min(std::max(request.candidates, k), n);

  // Only documents holding at least one query term enter the keyword ranking.
  const ScoredHits keyword = bm25_ranking(index, n, parameters, tokens, depth, threads, only, scratch, true, prune);
  const VectorHits vector = codes != nullptr ? quantized_vector_search(rows, *codes, n, query, depth, threads, only)
                                             : vector_search(rows, n, query, depth, threads, only);
  HybridRequest cut = request;
  cut.k = k;
  return fuse_rankings(vector, keyword, cut, places);
}

std::vector<uint8_t> keyword_parts(const std::vector<SidePlaces>& places, double keyword_weight) {
  std::vector<uint8_t> parts;
  parts.reserve(places.size());
  for (const SidePlaces& p : places)
    parts.push_back(keyword_weight > 0 && p.keyword_rank != SidePlaces::NOT_RANKED ? 1 : 0);
  return parts;
}

ScoredHits hybrid_search(const EmbeddingMatrix& rows, const KeywordIndex& index, size_t n,
                         const Bm25Parameters& parameters, const float* query, const std::vector<std::string>& tokens,
                         double vector_weight, double bm25_weight, size_t k, size_t candidates, unsigned threads,
                         const SlotSet* only, Bm25ScratchPool& scratch, const QuantizedMatrix* codes, bool prune,
                         std::vector<uint8_t>* keyword_part) {
  HybridRequest request;
  request.vector_weight = vector_weight;
  request.keyword_weight = bm25_weight;
  request.k = k;
  request.candidates = candidates;
  std::vector<SidePlaces> places;
  ScoredHits fused = hybrid_search(rows, index, n, parameters, query, tokens, request, threads, only, scratch, codes,
                                   prune, keyword_part != nullptr ? &places : nullptr);
  if (keyword_part != nullptr) *keyword_part = keyword_parts(places, bm25_weight);
  return fused;
}

}  // namespace hybridstore
