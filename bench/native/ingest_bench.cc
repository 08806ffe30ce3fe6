// Tokenizer throughput and add_document throughput, single- and multi-threaded.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "columns/keyword_index.h"
#include "simdjson.h"
#include "store/vector_store.h"
#include "text/analyzer.h"
#include "text/tokenizer.h"

using namespace hybridstore;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Every document object of every file given, as separate JSON texts.
std::vector<std::string> read_documents(const std::vector<std::string>& files, std::string& prose) {
  std::vector<std::string> docs;
  simdjson::ondemand::parser parser;
  for (const std::string& f : files) {
    simdjson::padded_string json;
    // A simdjson error code is nonzero on failure, so a file that cannot be read is passed over
    // without a message, as is one that does not parse below. The rates cover only what was
    // loaded.
    if (simdjson::padded_string::load(f).get(json)) continue;
    simdjson::ondemand::document doc;
    if (parser.iterate(json).get(doc)) continue;
    for (auto element : doc.get_array()) {
      simdjson::ondemand::object obj;
      if (element.get_object().get(obj)) continue;
      std::string_view raw;
      if (obj.raw_json().get(raw)) continue;
      // The raw view points into json, which is freed when this file's turn ends, so the text is
      // copied into a string of its own.
      docs.emplace_back(raw);
    }
  }
  // raw_json() has already consumed each object above, so the text field is read from a fresh
  // parse of the copy.
  for (const std::string& d : docs) {
    simdjson::padded_string p(d);
    simdjson::ondemand::document doc;
    std::string_view text;
    if (!parser.iterate(p).get(doc) && !doc["text"].get_string().get(text)) {
      prose.append(text);
      // The newline lets main cut the prose back into texts. A text with line breaks of its own
      // comes back as several pieces.
      prose.push_back('\n');
    }
  }
  return docs;
}

// Returns documents per second for filling one new store shared by all the threads. Thread t takes
// documents t, t + threads, t + 2 * threads and so on: with 8 threads, thread 3 adds 3, 11, 19. No
// document is taken twice and the threads need no shared counter. Starting the threads, copying
// and parsing are inside the time; constructing the store is not.
double add_all(const std::vector<std::string>& docs, size_t dim, unsigned threads) {
  VectorStore store(dim);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // A parser reuses its buffers from one document to the next and serves one at a time, so
      // each thread needs its own.
      simdjson::ondemand::parser parser;
      for (size_t i = t; i < docs.size(); i += threads) {
        // simdjson may read past the end of its input, so the JSON has to be copied into a buffer
        // with padding.
        simdjson::padded_string p(docs[i]);
        simdjson::ondemand::document doc;
        // A document that fails ends the whole run, because the rate below counts every entry of
        // docs as added.
        if (parser.iterate(p).get(doc) || store.add_document(doc) != SUCCESS) std::abort();
      }
    });
  }
  for (auto& th : pool) th.join();
  return docs.size() / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ingest_bench DIMENSION FILE.json...\n");
    return 2;
  }
  const size_t dim = std::stoul(argv[1]);
  std::vector<std::string> files(argv + 2, argv + argc);
  std::string prose;
  const std::vector<std::string> docs = read_documents(files, prose);

  SimpleTokenizer tokenizer;
  size_t tokens = 0;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    // Reset each round, so the count printed is that of one pass and not of five.
    tokens = 0;
    SimpleTokenizer::for_each_token(prose, [&](std::string_view) { ++tokens; });
    // The fastest of five rounds is kept, in millions of bytes a second: 50,000,000 bytes in 0.1 s
    // give 500.
    best = std::max(best, prose.size() / seconds_since(start) / 1e6);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto split = tokenizer.split(prose);
  const double split_rate = prose.size() / seconds_since(start) / 1e6;
  std::printf("tokenizer: %.1f MB of prose, %zu tokens: scan %.0f MB/s, split() into strings %.0f MB/s (one core)\n",
              prose.size() / 1e6, tokens, best, split_rate);
  // The same prose through the English analyzer, and both ways into a keyword index.
  {
    const Analyzer analyzer(AnalyzerConfig::english());
    // Made once and reused by all five rounds, so creating it is not part of the analyzer's time.
    auto scratch = analyzer.new_scratch();
    size_t terms = 0;
    double analysed = 0;
    for (int round = 0; round < 5; ++round) {
      const auto t = std::chrono::steady_clock::now();
      terms = 0;
      analyzer.for_each_term(prose, *scratch, [&](std::string_view) { ++terms; });
      analysed = std::max(analysed, prose.size() / seconds_since(t) / 1e6);
    }
    std::printf("analyzer 'english': %zu terms: %.0f MB/s (one core)\n", terms, analysed);
    std::vector<std::string_view> texts;
    // Each piece ends before a newline, and the next begins after it: "ab\n\nc\n" gives "ab", an
    // empty text and "c". The final newline moves b to prose.size(), which ends the loop without
    // an extra empty piece.
    for (size_t b = 0, e; b < prose.size(); b = e + 1) {
      e = prose.find('\n', b);
      if (e == std::string::npos) e = prose.size();
      // These are views into prose, which must not change while texts is in use.
      texts.emplace_back(prose.data() + b, e - b);
    }
    // A null analyzer selects the default rules, as the label printed below shows.
    for (const Analyzer* a : {static_cast<const Analyzer*>(nullptr), &analyzer}) {
      double rate = 0;
      for (int round = 0; round < 3; ++round) {
        // Every round fills a new index from empty, and both objects are built before the clock
        // starts.
        KeywordIndex index(texts.size());
        KeywordBatch batch;
        const auto t = std::chrono::steady_clock::now();
        for (size_t i = 0; i < texts.size(); ++i) {
          if (!index.ensure(i)) std::abort();
          index.index(i, texts[i], a, batch);
        }
        // Merging the batch belongs to the cost of indexing, so it comes before the clock is read.
        index.merge(batch);
        rate = std::max(rate, prose.size() / seconds_since(t) / 1e6);
      }
      std::printf("keyword indexing, %s: %.0f MB/s (one core)\n", a ? "analyzer 'english'" : "default rules", rate);
    }
  }
  // Where one thread's time goes when it loads these files.
  {
    auto t = std::chrono::steady_clock::now();
    std::vector<simdjson::padded_string> contents;
    size_t bytes = 0;
    for (const std::string& f : files) {
      simdjson::padded_string json;
      if (!simdjson::padded_string::load(f).get(json)) {
        bytes += json.size();
        // The buffers are kept so that the parse stage and the full add both work from memory,
        // with no file reading in their times.
        contents.push_back(std::move(json));
      }
    }
    const double read_s = seconds_since(t);
    t = std::chrono::steady_clock::now();
    simdjson::ondemand::parser parser;
    size_t values = 0;
    for (auto& json : contents) {
      simdjson::ondemand::document doc;
      if (parser.iterate(json).get(doc)) continue;
      for (auto element : doc.get_array()) {
        simdjson::ondemand::object obj;
        if (element.get_object().get(obj)) continue;
        std::string_view id, text, raw;
        if (obj["id"].get_string().get(id)) continue;
        if (obj["text"].get_string().get(text)) continue;
        simdjson::ondemand::object md;
        if (obj["metadata"].get_object().get(md)) continue;
        for (auto v : md["embedding"].get_array()) {
          double d;
          // On-demand parsing decodes a number only when it is asked for, so this call is what
          // brings the embedding's numbers into the parse time.
          if (!v.get_double().get(d)) ++values;
        }
        if (md.raw_json().get(raw)) continue;
      }
    }
    const double parse_s = seconds_since(t);
    t = std::chrono::steady_clock::now();
    size_t count = 0;
    std::string term;
    // Lower-cases each token in one reused string, so that the stage costs a copy and a case
    // change but seldom an allocation.
    SimpleTokenizer::for_each_token(prose, [&](std::string_view tok) {
      term.assign(tok);
      SimpleTokenizer::to_lower_ascii(term);
      ++count;
    });
    const double tokenize_s = seconds_since(t);
    t = std::chrono::steady_clock::now();
    // Here the clock already runs while the store is constructed, unlike in add_all.
    VectorStore store(dim);
    for (auto& json : contents) {
      simdjson::ondemand::document doc;
      if (parser.iterate(json).get(doc)) continue;
      for (auto element : doc.get_array()) {
        simdjson::ondemand::object obj;
        if (!element.get_object().get(obj)) (void)store.add_document(obj);
      }
    }
    const double total_s = seconds_since(t);
    // The last figure is a remainder, not a measurement: a full add of 900 ms with 300 ms of
    // parsing and 200 ms of tokenizing leaves 400 ms. Reading is not subtracted, since the full
    // add starts from loaded buffers.
    std::printf("one thread, %.1f MB of JSON: read %.0f ms, parse and walk %.0f ms, tokenize %.0f ms, "
                "full add %.0f ms (so indexing and copying about %.0f ms)\n",
                bytes / 1e6, read_s * 1e3, parse_s * 1e3, tokenize_s * 1e3, total_s * 1e3,
                (total_s - parse_s - tokenize_s) * 1e3);
  }
  std::printf("add_document: %zu documents of dimension %zu\n", docs.size(), dim);
  for (unsigned threads : {1u, 8u})
    std::printf("  %u thread(s): %.0f documents/s\n", threads, add_all(docs, dim, threads));
  return 0;
}
