// A store that keeps the embedding once, as floats, against one that keeps
// its text: the metadata it writes back, with and without the embedding.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "json/document_json.h"

namespace {

std::string values_text(const std::vector<float>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ",";
    append_float(out, v[i]);
  }
  return out;
}

std::string document(const std::string& id, const std::string& metadata) {
  return "{\"id\":\"" + id + "\",\"text\":\"t\",\"metadata\":" + metadata + "}";
}

std::string metadata_of(const VectorStore& store, size_t slot, bool with_embedding) {
  std::string out;
  store.append_metadata(slot, with_embedding, out);
  return out;
}

// The numbers of the metadata's "embedding" as floats, read as the store reads them.
std::vector<float> embedding_in(const std::string& metadata) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(metadata);
  std::vector<float> out;
  simdjson::ondemand::document doc;
  simdjson::ondemand::array array;
  if (parser.iterate(padded).get(doc) || doc["embedding"].get_array().get(array)) return {};
  for (auto v : array) {
    double x = 0;
    if (v.get_double().get(x)) return {};
    out.push_back(static_cast<float>(x));
  }
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

TEST(EmbeddingText, MetadataShapesWithAndWithoutTheEmbedding) {
  struct Case {
    const char* metadata;  // with E standing for the embedding's array
    const char* without;   // the metadata without the member
  };
  const Case cases[] = {
      {"{\"embedding\":E}", "{}"},
      {"{\"embedding\":E,\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1,\"embedding\":E}", "{\"a\":1}"},
      {"{\"a\":[1,2],\"embedding\":E,\"b\":{\"c\":\"]\"}}", "{\"a\":[1,2],\"b\":{\"c\":\"]\"}}"},
      {"{ \"embedding\" : E , \"b\" : 2 }", "{ \"b\" : 2 }"},
      {"{\n  \"a\": \"x\",\n  \"embedding\": E\n}", "{\n  \"a\": \"x\"\n}"},
      {"{\"embedding\":E,\"embedding2\":[3]}", "{\"embedding2\":[3]}"},
      // The name written with escapes, as JSON.parse reads it.
      {"{\"\\u0065mbedding\":E,\"a\":1}", "{\"a\":1}"},
      {"{\"a\\\\\":1, \"emb\\u0065dd\\u0069ng\" :E}", "{\"a\\\\\":1}"},
  };
  const std::string raw = "[ 0.5, -2,3e-1 ]";
  const std::vector<float> values = {0.5f, -2.0f, 0.3f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    std::string given = c.metadata;
    given.replace(given.find('E'), 1, raw);
    std::string rewritten = c.metadata;
    rewritten.replace(rewritten.find('E'), 1, "[" + values_text(values) + "]");
    for (bool keep : {true, false}) {
      VectorStore store(3, 10, 1, VectorScan::FLOAT32, keep);
      ASSERT_EQ(add_json(store, document("a", given)), SUCCESS);
      store.finalize();
      EXPECT_EQ(metadata_of(store, 0, true), keep ? given : rewritten);
      EXPECT_EQ(metadata_of(store, 0, false), c.without);
    }
  }
}

TEST(EmbeddingText, RandomRowsComeBackAsTheFloatsGiven) {
  // Values of every scale, rows whose norm is huge or tiny, zero rows, and
  // rows whose scaled values underflow.
  std::mt19937 rng(7);
  const size_t dim = 24;
  VectorStore kept(dim, 2000, 2, VectorScan::FLOAT32, true), floats(dim, 2000, 2, VectorScan::FLOAT32, false);
  std::vector<std::vector<float>> rows;
  for (int d = 0; d < 1500; ++d) {
    std::vector<float> row(dim);
    const int kind = d % 6;
    const float scale = kind == 0   ? 1.0f
                        : kind == 1 ? 1e30f
                        : kind == 2 ? 1e-20f
                        : kind == 3 ? 0.0f
                                    : std::ldexp(1.0f, static_cast<int>(rng() % 200) - 100);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& x : row) x = u(rng) * scale;
    if (kind == 5) row[d % dim] = 3e38f;  // the others then scale to subnormals or zero
    rows.push_back(row);
    const std::string metadata = "{\"n\":" + std::to_string(d) + ",\"embedding\":[" + values_text(row) + "]}";
    ASSERT_EQ(add_json(kept, document(std::to_string(d), metadata)), SUCCESS);
    ASSERT_EQ(add_json(floats, document(std::to_string(d), metadata)), SUCCESS);
  }
  kept.finalize();
  floats.finalize();
  for (size_t d = 0; d < rows.size(); ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(metadata_of(floats, d, true), metadata_of(kept, d, true));
    ASSERT_TRUE(same_bits(embedding_in(metadata_of(floats, d, true)), rows[d]));
    // The rows searched are the same in both stores.
    ASSERT_EQ(std::memcmp(kept.embedding_row(d), floats.embedding_row(d), dim * sizeof(float)), 0);
    EXPECT_EQ(metadata_of(floats, d, false), "{\"n\":" + std::to_string(d) + "}");
  }
}

TEST(EmbeddingText, FiltersAndSearchesAgreeBetweenTheModes) {
  // The int8 scan beside the store without the text: the same answers.
  VectorStore kept(2, 10, 1, VectorScan::FLOAT32, true), floats(2, 10, 1, VectorScan::INT8, false);
  for (VectorStore* s : {&kept, &floats}) {
    ASSERT_EQ(add_json(*s, document("a", "{\"embedding\":[1,0],\"k\":\"x\"}")), SUCCESS);
    ASSERT_EQ(add_json(*s, document("b", "{\"k\":\"y\",\"embedding\":[0,1]}")), SUCCESS);
    s->finalize();
  }
  const float q[2] = {0.6f, 0.8f};
  EXPECT_EQ(kept.search(q, 2), floats.search(q, 2));
  // The int8 copy takes four pages: its codes and three arrays of bounds.
  EXPECT_LT(floats.memory_bytes(), kept.memory_bytes() + 4 * 4096 + 1024);
  EXPECT_EQ(floats.get_entry(1).metadata_json, "{\"k\":\"y\",\"embedding\":[]}");
}
