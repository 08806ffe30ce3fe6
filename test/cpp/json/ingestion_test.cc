// Adding one document: what the store keeps of it, and each way a document is refused with its code and line.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "test_util.h"

using namespace hybridstore;

namespace {

struct FailureCase {
  // Also becomes part of the test's name through the lambda that ends the table, so it must be
  // unique and hold only letters, digits and underscores.
  const char* name;
  std::string json;
  ErrorCode code;
  // The whole expected stderr output, newline included; empty means the refusal must be silent.
  std::string line;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class AddDocumentFailures : public testing::TestWithParam<FailureCase> {};

// Size, term count and average length are compared with those of the seed alone, so a refusal that
// comes late, after id and text were read, must leave no trace in the entries or the index.
TEST_P(AddDocumentFailures, ReturnsItsCodeAndLineAndChangesNothing) {
  const FailureCase& c = GetParam();
  VectorStore store(3);
  ASSERT_EQ(add_json(store, doc_json("seed", "seed words", "1,2,3")), SUCCESS);
  const size_t terms = store.term_count();
  ErrorCode code = SUCCESS;
  const std::string err = stderr_of([&] { code = add_json(store, c.json); });
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(err, c.line);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.term_count(), terms);
  EXPECT_EQ(store.avg_doc_length(), 2.0);
}

// The extra_member rows put the fault in a member the store has no use for, so such members must
// be checked and not just skipped. embedding_outside shows that an embedding beside the metadata
// doesn't stand in for one within it. string_after_three has a surplus value of the wrong type,
// and the type error must win over the dimension error. A repeated name is refused even when its
// second value is harmless, as the empty object in repeated_metadata.
INSTANTIATE_TEST_SUITE_P(
    Table, AddDocumentFailures,
    testing::Values(
        FailureCase{"no_id", R"({"text":"t","metadata":{"embedding":[1,2,3]}})", JSON_NO_SUCH_FIELD,
                    "Missing required field 'id'\n"},
        FailureCase{"id_not_string", R"({"id":5,"text":"t","metadata":{"embedding":[1,2,3]}})", JSON_INCORRECT_TYPE,
                    ""},
        FailureCase{"bad_escape", R"({"id":"a\x","text":"t","metadata":{"embedding":[1,2,3]}})", JSON_STRING_ERROR, ""},
        FailureCase{"neither_text_nor_content", R"({"id":"a","body":"t","metadata":{"embedding":[1,2,3]}})",
                    JSON_NO_SUCH_FIELD, "Missing required field 'text' or 'content'\n"},
        FailureCase{"extra_member_not_json", R"({"id":"a","text":"t","extra":tru,"metadata":{"embedding":[1,2,3]}})",
                    JSON_T_ATOM_ERROR, ""},
        FailureCase{"extra_member_missing", R"({"id":"a","text":"t","extra": ,"metadata":{"embedding":[1,2,3]}})",
                    JSON_TAPE_ERROR, ""},
        FailureCase{"repeated_id", R"({"id":"a","text":"t","id":"b","metadata":{"embedding":[1,2,3]}})",
                    JSON_PARSING_ERROR, "Repeated member 'id'\n"},
        FailureCase{"repeated_escaped_text",
                    R"({"id":"a","text":"t","te\u0078t":"u","metadata":{"embedding":[1,2,3]}})", JSON_PARSING_ERROR,
                    "Repeated member 'te\\u0078t'\n"},
        FailureCase{"repeated_metadata", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,3]},"metadata":{}})",
                    JSON_PARSING_ERROR, "Repeated member 'metadata'\n"},
        FailureCase{"repeated_in_metadata", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,3],"tag":1,"tag":2}})",
                    JSON_PARSING_ERROR, "Repeated member 'tag' inside 'metadata'\n"},
        FailureCase{"repeated_embedding",
                    R"({"id":"a","text":"t","metadata":{"embedding":[1,2,3],"embedding":[3,2,1]}})", JSON_PARSING_ERROR,
                    "Repeated member 'embedding' inside 'metadata'\n"},
        FailureCase{"text_not_string", R"({"id":"a","text":[1],"metadata":{"embedding":[1,2,3]}})", JSON_INCORRECT_TYPE,
                    ""},
        FailureCase{"no_metadata", R"({"id":"a","text":"t"})", JSON_NO_SUCH_FIELD,
                    "Missing required field 'metadata'\n"},
        FailureCase{"metadata_not_object", R"({"id":"a","text":"t","metadata":[1,2,3]})", JSON_INCORRECT_TYPE, ""},
        FailureCase{"embedding_outside", R"({"id":"a","text":"t","metadata":{},"embedding":[1,2,3]})",
                    JSON_NO_SUCH_FIELD, "Missing required field 'embedding' inside 'metadata'\n"},
        FailureCase{"embedding_not_array", R"({"id":"a","text":"t","metadata":{"embedding":{"x":1}}})",
                    JSON_INCORRECT_TYPE, ""},
        FailureCase{"too_many", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,3,4]}})",
                    EMBEDDING_DIMENSION_MISMATCH, "Too many embedding values: expected 3, got at least 4\n"},
        FailureCase{"too_few", R"({"id":"a","text":"t","metadata":{"embedding":[1,2]}})", EMBEDDING_DIMENSION_MISMATCH,
                    "Embedding dimension mismatch: expected 3, got 2\n"},
        FailureCase{"empty_embedding", R"({"id":"a","text":"t","metadata":{"embedding":[]}})",
                    EMBEDDING_DIMENSION_MISMATCH, "Embedding dimension mismatch: expected 3, got 0\n"},
        FailureCase{"string_after_three", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,3,"x"]}})",
                    JSON_INCORRECT_TYPE, ""},
        FailureCase{"bad_number", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,1.5e]}})", JSON_NUMBER_ERROR,
                    ""},
        FailureCase{"beyond_float_range", R"({"id":"a","text":"t","metadata":{"embedding":[1,1e39,3]}})",
                    JSON_NUMBER_OUT_OF_RANGE, "Embedding value 1 is outside the range of a 32-bit float\n"},
        FailureCase{"beyond_float_range_negative", R"({"id":"a","text":"t","metadata":{"embedding":[-3.5e38,2,3]}})",
                    JSON_NUMBER_OUT_OF_RANGE, "Embedding value 0 is outside the range of a 32-bit float\n"},
        FailureCase{"nan_word", R"({"id":"a","text":"t","metadata":{"embedding":[1,2,nan]}})", JSON_INCORRECT_TYPE, ""},
        FailureCase{"root_array", R"([{"id":"a","text":"t","metadata":{"embedding":[1,2,3]}}])", JSON_INCORRECT_TYPE,
                    ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Each document's text is its "text", else its "content", whatever the
// documents before it carried (the first document used to decide for all).
TEST(AddDocument, TextIsTextElseContentForEachDocument) {
  VectorStore store(1);
  ErrorCode code;
  EXPECT_EQ(stderr_of([&] { code = add_json(store, R"({"id":"a","metadata":{"embedding":[1]}})"); }),
            "Missing required field 'text' or 'content'\n");
  EXPECT_EQ(code, JSON_NO_SUCH_FIELD);
  // "content" meets the text requirement here, so the complaint moves on to the metadata.
  EXPECT_EQ(stderr_of([&] { add_json(store, R"({"id":"a","content":"c"})"); }), "Missing required field 'metadata'\n");
  EXPECT_EQ(add_json(store, R"({"id":"b","text":"t","metadata":{"embedding":[1]}})"), SUCCESS);
  EXPECT_EQ(add_json(store, R"({"id":"c","content":"kept","metadata":{"embedding":[1]}})"), SUCCESS);
  EXPECT_EQ(add_json(store, R"({"content":"c","id":"d","text":"t","metadata":{"embedding":[1]}})"), SUCCESS);
  EXPECT_EQ(add_json(store, R"({"id":"e","content":"c2","metadata":{"embedding":[1]},"text":"t2"})"), SUCCESS);
  EXPECT_EQ(stderr_of([&] { code = add_json(store, R"({"id":"f","metadata":{"embedding":[1]}})"); }),
            "Missing required field 'text' or 'content'\n");
  // Only b, c, d and e were accepted. Refused documents take no slot, so these four fill slots 0
  // to 3.
  ASSERT_EQ(store.size(), 4u);
  EXPECT_EQ(store.get_entry(0).text, "t");
  EXPECT_EQ(store.get_entry(1).text, "kept");
  EXPECT_EQ(store.get_entry(2).text, "t");
  EXPECT_EQ(store.get_entry(3).text, "t2");
}

TEST(AddDocument, StoresValuesAndRawMetadata) {
  VectorStore store(3);
  ASSERT_EQ(
      add_json(store,
               R"({"id":"caf\u00e9","text":"a \"q\"\\","metadata":{"embedding":[1,2.5,-3e-2],"note":"\u00e9"} })"),
      SUCCESS);
  const DocumentEntry& e = store.get_entry(0);
  EXPECT_EQ(e.id, "caf\xc3\xa9");
  EXPECT_EQ(e.text, "a \"q\"\\");
  EXPECT_EQ(e.metadata_json, R"({"embedding":[1,2.5,-3e-2],"note":"\u00e9"} )");
  EXPECT_EQ(e.embedding[0], 1.0f);
  EXPECT_EQ(e.embedding[1], 2.5f);
  EXPECT_EQ(e.embedding[2], -0.03f);
  ASSERT_EQ(add_json(store, R"({"metadata":{"embedding":[1,2,3]},"id":"b","text":"t"})"), SUCCESS);
  EXPECT_EQ(store.get_entry(1).metadata_json, R"({"embedding":[1,2,3]})");
}

// Names are compared unescaped, as JSON.parse reads them: an escaped "text"
// is the text, not absent, and "content" is then not read.
TEST(AddDocument, MemberNamesAreReadUnescaped) {
  VectorStore store(2);
  ASSERT_EQ(add_json(store, R"({"\u0069d":"a","te\u0078t":"hello","content":"other",)"
                            R"("m\u0065tadata":{"t\u0061g":1,"\u0065mbedding":[1,2]}})"),
            SUCCESS);
  ASSERT_EQ(add_json(store, R"({"id":"b","c\u006fntent":"from content","metadata":{"embedding":[3,4]}})"), SUCCESS);
  EXPECT_EQ(store.get_entry(0).id, "a");
  EXPECT_EQ(store.get_entry(0).text, "hello");
  EXPECT_EQ(store.get_entry(0).embedding[1], 2.0f);
  EXPECT_EQ(store.get_entry(1).text, "from content");
  store.finalize();
  std::string without;
  // With false the embedding is left out, and it has to be recognised in the raw text despite its
  // escaped name. Its comma goes too, while the tag keeps its spelling.
  store.append_metadata(0, false, without);
  EXPECT_EQ(without, R"({"t\u0061g":1})");
  // The same through the reading that upsert takes.
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(
      std::string(R"({"\u0069\u0064":"c","\u0074ext":"t","metadata":{"emb\u0065dding":[5,6]}})"));
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  ASSERT_FALSE(parser.iterate(padded).get(doc));
  ASSERT_FALSE(doc.get_object().get(object));
  PreparedDocument prepared;
  // Succeeds although the store is finalized: this step only fills prepared and adds nothing. The
  // padded text must stay alive until here, because object is read from it on demand.
  ASSERT_EQ(store.prepare_document(object, prepared), SUCCESS);
  EXPECT_EQ(prepared.id, "c");
  EXPECT_EQ(prepared.text, "t");
  EXPECT_EQ(prepared.embedding, (std::vector<float>{5, 6}));
  // And through addDocument's, which checks the text before it parses it.
  ASSERT_EQ(store.add_document_json(" {\"id\":\"d\",\"t\\u0065xt\":\"x\",\"metadata\":{\"embedding\":[1,1]}}\n"),
            STORE_ALREADY_FINALIZED);
  // The first store is finalized and refuses every add, so a second one is needed to see the same
  // text accepted. White space before and after the document is allowed.
  VectorStore open(2);
  ASSERT_EQ(open.add_document_json(" {\"id\":\"d\",\"t\\u0065xt\":\"x\",\"metadata\":{\"embedding\":[1,1]}}\n"),
            SUCCESS);
  EXPECT_EQ(open.get_entry(0).text, "x");
  // A second JSON value after the document refuses the whole text, even though the first is
  // complete.
  EXPECT_EQ(open.add_document_json(R"({"id":"e","text":"x","metadata":{"embedding":[1,1]}} {})"),
            JSON_TRAILING_CONTENT);
  // The bad literal follows all the members the store needs. On-Demand parsing validates only what
  // it visits, so stopping once those are found would miss it.
  EXPECT_EQ(open.add_document_json(R"({"id":"e","text":"x","metadata":{"embedding":[1,1]},"x":tru})"),
            JSON_T_ATOM_ERROR);
  EXPECT_EQ(open.size(), 1u);
}

// An escaped surrogate without its partner is kept as its own code point
// (WTF-8), so that ids JSON.parse reads as different strings stay different.
TEST(AddDocument, IdsKeepLoneSurrogates) {
  VectorStore store(1);
  // In order: a high surrogate alone, a low one alone, the replacement character, a proper pair,
  // and the pair reversed. Turning lone surrogates into U+FFFD would make the first three ids
  // equal.
  for (const char* id : {R"(k\ud83d)", R"(k\ude00)", R"(k\ufffd)", R"(k\ud83d\ude00)", R"(k\ude00\ud83d)"})
    ASSERT_EQ(add_json(store, doc_json(id, "t", "1")), SUCCESS) << id;
  // U+D83D in the three-byte UTF-8 pattern splits into 1101, 100000 and 111101, giving ed a0 bd.
  // Only the proper pair in slot 3 merges into one four-byte character.
  EXPECT_EQ(store.get_entry(0).id, "k\xed\xa0\xbd");
  EXPECT_EQ(store.get_entry(1).id, "k\xed\xb8\x80");
  EXPECT_EQ(store.get_entry(2).id, "k\xef\xbf\xbd");
  EXPECT_EQ(store.get_entry(3).id, "k\xf0\x9f\x98\x80");
  EXPECT_EQ(store.get_entry(4).id, "k\xed\xb8\x80\xed\xa0\xbd");
  EXPECT_TRUE(store.contains("k\xed\xa0\xbd"));
  // These bytes are U+DBFF, another high surrogate that was not added, so lone surrogates must not
  // match one another.
  EXPECT_FALSE(store.contains("k\xed\xaf\xbf"));
  // The id in slot 4 begins with the same bytes but is longer; a result of 1 shows that whole ids
  // are compared.
  EXPECT_EQ(store.remove("k\xed\xb8\x80"), 1u);
  EXPECT_EQ(store.size(), 4u);
}

// Adding doesn't treat the id as a key: both copies stay, and doc_freq counts slots, not distinct
// ids.
TEST(AddDocument, DuplicateIdsGetTwoSlots) {
  VectorStore store(1);
  ASSERT_EQ(add_json(store, doc_json("same", "x", "1")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("same", "x", "1")), SUCCESS);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.doc_freq("x"), 2);
}

// The document lacks each required field, so this code and the silence on stderr show that the
// finalized state is tested before the fields are.
TEST(AddDocument, FinalizedStoreRefusesEvenMalformedDocuments) {
  VectorStore store(1);
  store.finalize();
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(add_json(store, R"({"nothing":1})"), STORE_ALREADY_FINALIZED); }), "");
}

TEST(AddDocument, HugeDimensionIsRefusedWithoutReservingItsMemory) {
  VectorStore store(4294967295u);
  ErrorCode code;
  const std::string err = stderr_of([&] { code = add_json(store, doc_json("a", "t", "1,2")); });
  EXPECT_EQ(code, EMBEDDING_DIMENSION_MISMATCH);
  EXPECT_EQ(err, "Embedding dimension mismatch: expected 4294967295, got 2\n");
}

// 3.4028235e38 as a double lies slightly above the largest float but rounds to it, so a range
// check comparing the double with that maximum would refuse a value that must be kept. 1e-50 is
// below the smallest subnormal, about 1.4e-45, and becomes zero without an error.
TEST(AddDocument, ValuesAtTheEdgeOfTheFloatRangeAreKept) {
  VectorStore store(3);
  ASSERT_EQ(add_json(store, doc_json("a", "t", "3.4028234e38,-3.4028235e38,1e-50")), SUCCESS);
  EXPECT_EQ(store.embedding_row(0)[0], std::numeric_limits<float>::max());
  EXPECT_EQ(store.embedding_row(0)[1], -std::numeric_limits<float>::max());
  EXPECT_EQ(store.embedding_row(0)[2], 0.0f);
}

// The text is one token as long as a whole block, and it still becomes a term, the second being
// "b". The small document added afterwards shows that storage goes on working after the oversized
// one.
TEST(AddDocument, DocumentLargerThanAnArenaBlockIsStored) {
  VectorStore store(1);
  const std::string big(ArenaAllocator::BLOCK_SIZE, 'a');
  ASSERT_EQ(add_json(store, doc_json("big", big, "1")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("small", "b", "1")), SUCCESS);
  EXPECT_EQ(store.get_entry(0).text, big);
  EXPECT_EQ(store.get_entry(1).text, "b");
  EXPECT_EQ(store.term_count(), 2u);
}

TEST(AddDocument, DocumentAboveTheLimitIsRefusedWithItsSize) {
  VectorStore store(1);
  // The limit itself is allowed and one byte more is refused: 256 * 1024 * 1024 = 268435456.
  // Passing just the number avoids building a document of that size.
  EXPECT_EQ(store.check_document_bytes(VectorStore::MAX_DOCUMENT_BYTES), SUCCESS);
  ErrorCode code = SUCCESS;
  EXPECT_EQ(stderr_of([&] { code = store.check_document_bytes(VectorStore::MAX_DOCUMENT_BYTES + 1); }),
            "Document too large: 268435457 bytes of id, text and metadata JSON, above the limit of 268435456 bytes "
            "(256 MiB)\n");
  EXPECT_EQ(code, DOCUMENT_TOO_LARGE);
}

TEST(AddDocument, StoreOfDimensionZeroTakesEmptyStrings) {
  // Found by fuzzing: no floats and empty strings meant copies from null pointers.
  VectorStore store(0);
  // Empty is not missing: the members are present with zero length, so the document is stored.
  ASSERT_EQ(add_json(store, doc_json("", "", "")), SUCCESS);
  const DocumentEntry& e = store.get_entry(0);
  EXPECT_EQ(e.id, "");
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(e.metadata_json, R"({"embedding":[]})");
}
