// Metadata checked as a document is added: whatever is not JSON is refused, before the embedding too and at any depth.
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

using namespace hybridstore;

namespace {

struct MetadataCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string members;  // after "embedding":[1,2]
  ErrorCode code;       // SUCCESS when the metadata is valid JSON
};

// googletest finds this by the argument's namespace and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

// members starts with its own comma, as it follows the embedding directly: ,"x":01 gives
// {"embedding":[1,2],"x":01} as the metadata.
std::string with_metadata(const std::string& members) {
  return R"({"id":"a","text":"t","metadata":{"embedding":[1,2])" + members + "}}";
}

// The code depends on how the faulty value starts: tru begins like true and gives the atom error
// for t, while NaN begins like no JSON value and gives JSON_TAPE_ERROR. Raw strings keep their
// backslashes for the parser; raw_control_byte is an ordinary literal, so that a real tab byte
// gets into the string.
const MetadataCase CASES[] = {
    {"true_cut_short", R"(,"flag":tru)", JSON_T_ATOM_ERROR},
    {"false_cut_short", R"(,"flag":fals)", JSON_F_ATOM_ERROR},
    {"null_misspelt", R"(,"x":nul)", JSON_N_ATOM_ERROR},
    {"nan", R"(,"x":NaN)", JSON_TAPE_ERROR},
    {"leading_zero", R"(,"x":01)", JSON_NUMBER_ERROR},
    {"bare_minus", R"(,"x":-)", JSON_NUMBER_ERROR},
    {"dot_without_digits", R"(,"x":1.)", JSON_NUMBER_ERROR},
    {"empty_exponent", R"(,"x":1e+)", JSON_NUMBER_ERROR},
    {"hole_in_array", R"(,"x":[1,,2])", JSON_TAPE_ERROR},
    {"trailing_comma_in_array", R"(,"x":[1,2,])", JSON_TAPE_ERROR},
    {"trailing_comma_in_object", R"(,"x":1,)", JSON_TAPE_ERROR},
    {"trailing_comma_nested", R"(,"x":{"y":1,})", JSON_TAPE_ERROR},
    {"bad_escape", R"(,"x":"\q")", JSON_STRING_ERROR},
    {"short_unicode_escape", R"(,"x":"\u12")", JSON_STRING_ERROR},
    {"bad_escape_in_key", R"(,"\q":1)", JSON_STRING_ERROR},
    {"raw_control_byte", ",\"x\":\"a\tb\"", JSON_UNESCAPED_CHARS},
    {"unquoted_key", R"(,x:1)", JSON_TAPE_ERROR},
    {"deep_fault", R"(,"x":[{"y":[true,{"z":tru}]}])", JSON_T_ATOM_ERROR},
    {"valid_everything",
     R"(,"s":"a\"\\\/\b\f\n\r\t\u00e9","n":-0.5e-3,"i":0,"b":[true,false,null],"o":{"k":{}},"e":[])", SUCCESS},
    {"second_embedding_is_checked", R"(,"embedding":[1,tru])", JSON_T_ATOM_ERROR},
    {"big_numbers_are_valid_json", R"(,"big":1e400,"long":123456789012345678901234567890)", SUCCESS},
};

}  // namespace

class MetadataCheck : public testing::TestWithParam<MetadataCase> {};

TEST_P(MetadataCheck, RefusesMetadataThatIsNotJson) {
  const MetadataCase& c = GetParam();
  VectorStore store(2);
  ErrorCode code = SUCCESS;
  // add_json runs inside the lambda, so code is captured by reference to bring its result out. A
  // refusal is reported by the code alone and must print nothing.
  const std::string err = stderr_of([&] { code = add_json(store, with_metadata(c.members)); });
  EXPECT_EQ(code, c.code) << error_message(code);
  EXPECT_EQ(err, "");
  EXPECT_EQ(store.size(), c.code == SUCCESS ? 1u : 0u);
  if (c.code == SUCCESS) {
    // What is stored is the metadata as written, embedding included.
    EXPECT_EQ(store.get_entry(0).metadata_json, R"({"embedding":[1,2])" + c.members + "}");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MetadataCheck, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<MetadataCase>& info) { return info.param.name; });

// The hole in x stands before the embedding, so a check that began at the embedding would miss it.
// The valid document then sits in slot 0, which shows that the refused one took no slot.
TEST(MetadataCheck, MembersBeforeTheEmbeddingAreCheckedToo) {
  VectorStore store(2);
  EXPECT_EQ(add_json(store, R"({"id":"a","text":"t","metadata":{"x":[1,,2],"embedding":[1,2]}})"), JSON_TAPE_ERROR);
  EXPECT_EQ(add_json(store, R"({"id":"a","text":"t","metadata":{"x":"ok","embedding":[1,2],"y":"ok"}})"), SUCCESS);
  EXPECT_EQ(store.get_entry(0).metadata_json, R"({"x":"ok","embedding":[1,2],"y":"ok"})");
}

TEST(MetadataCheck, NestingOfAnyDepthIsCheckedWithoutRecursion) {
  // A checker that called itself for each bracket would need 200000 nested calls and could run out
  // of stack. The second document has its fault at the innermost level, so the check must get all
  // the way down to find it.
  constexpr size_t DEPTH = 200000;
  const std::string open(DEPTH, '['), close(DEPTH, ']');
  VectorStore store(2);
  EXPECT_EQ(add_json(store, with_metadata(R"(,"deep":)" + open + close)), SUCCESS);
  EXPECT_EQ(add_json(store, with_metadata(R"(,"deep":)" + open + "tru" + close)), JSON_T_ATOM_ERROR);
  EXPECT_EQ(store.size(), 1u);
}
