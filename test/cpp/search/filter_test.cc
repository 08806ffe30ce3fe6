// Metadata filters: every operator against stored metadata, metadata that is no object, operator names, and the columns
// the store keeps.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread_pool.h"
#include "search/filter.h"
#include "test_util.h"
#include "json/json_check.h"

using namespace hybridstore;

using hybridstore::Filter;
using hybridstore::FilterOp;
using hybridstore::FilterValue;
using hybridstore::MetadataColumns;
using hybridstore::SlotSet;

namespace {

// Metadata texts as the store keeps them: the embedding first, other
// properties around it, some missing, some of other types.
const std::vector<std::string> METADATA = {
    R"({"embedding":[1,0],"user":"ann","n":3,"ok":true,"date":"2024-01-05"})",             // 0
    R"({"user":"bob","embedding":[0,1],"n":10,"ok":false,"date":"2023-12-31"})",           // 1
    R"({"embedding":[1,1],"user":"ann","n":-2.5,"date":"2024-02-29"})",                    // 2
    R"({"embedding":[1,2],"n":"3","ok":1,"user":null})",                                   // 3: wrong types, null
    R"({"embedding":[2,1],"user":["ann"],"n":{"v":3},"ok":"true"})",                       // 4: array, object
    R"({"embedding":[0,0]})",                                                              // 5: nothing
    R"({"embedding":[3,1],"us\u0065r":"carl","n":1e2,"user":"dan","date":"2024-01-05"})",  // 6: escape, repeat
    R"({"embedding":[1,3],"user":"\u00e9mile","n":0,"ok":true,"n":7})",                    // 7: last value counts
};

// Lists the members in ascending order and also checks that the set's stored count agrees with its
// membership. Pass the full number of slots as n: a member at or beyond it would be counted but
// not listed.
std::vector<size_t> slots_of(const SlotSet& set, size_t n) {
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i) {
    if (set.contains(i)) out.push_back(i);
  }
  EXPECT_EQ(set.count, out.size());
  return out;
}

// The caller owns the columns, so successive filters reuse what earlier ones extracted. The views
// handed out point into METADATA, which outlives the call.
std::vector<size_t> select(const MetadataColumns& columns, const Filter& f) {
  const size_t n = METADATA.size();
  return slots_of(columns.select(f, n, [](size_t s) { return std::string_view(METADATA[s]); }), n);
}

// Takes a C string, so an operand made here ends at its first NUL.
FilterValue S(const char* s) { return FilterValue::of_string(s); }
FilterValue N(double x) { return FilterValue::of_number(x); }
FilterValue B(bool b) { return FilterValue::of_boolean(b); }
Filter C(const char* field, FilterOp op, std::vector<FilterValue> operands) {
  return Filter::condition(field, op, std::move(operands));
}

// The expected slots must be written in ascending order, since slots_of lists them that way and
// the vectors are compared whole.
struct Case {
  const char* name;
  Filter filter;
  std::vector<size_t> expected;
};

}  // namespace

// Each filter is checked against the eight texts above, with the slot being the index of the text.
TEST(Filter, EvaluatesEveryOperatorAgainstTheStoredMetadata) {
  // The negative operators are complements: equality with "ann" holds for 0, 2 and 4, so $ne gives
  // the other five, including slot 5, which lacks the field. Ranges compare within one type only:
  // in "n" > "" just slot 3 passes, as it alone holds a string. An array passes equality if one of
  // its elements does, while $all and $size need an array. A null counts as present for $exists.
  const std::vector<Case> cases = {
      {"string equality, an array's element too", Filter::equals("user", S("ann")), {0, 2, 4}},
      {"escaped key, repeated key: the last value", Filter::equals("user", S("dan")), {6}},
      {"unescaped string value", Filter::equals("user", S("\xc3\xa9mile")), {7}},
      {"unknown string", Filter::equals("user", S("zed")), {}},
      {"number equality, exponent form", Filter::equals("n", N(100)), {6}},
      {"number does not equal its string", Filter::equals("n", N(3)), {0}},
      {"string does not equal a number", Filter::equals("n", S("3")), {3}},
      {"repeated key: the first value is gone", Filter::equals("n", N(0)), {}},
      {"boolean true", Filter::equals("ok", B(true)), {0, 7}},
      {"boolean false is not 0 nor missing", Filter::equals("ok", B(false)), {1}},
      {"$ne keeps the missing and other types", C("user", FilterOp::Ne, {S("ann")}), {1, 3, 5, 6, 7}},
      {"$in", C("user", FilterOp::In, {S("bob"), S("dan"), N(3)}), {1, 6}},
      {"$in of nothing", C("user", FilterOp::In, {}), {}},
      {"$nin", C("user", FilterOp::Nin, {S("bob"), S("ann")}), {3, 5, 6, 7}},
      {"$nin of nothing is everything", C("user", FilterOp::Nin, {}), {0, 1, 2, 3, 4, 5, 6, 7}},
      {"$gt number", C("n", FilterOp::Gt, {N(3)}), {1, 6, 7}},
      {"$gte number", C("n", FilterOp::Gte, {N(3)}), {0, 1, 6, 7}},
      {"$lt number", C("n", FilterOp::Lt, {N(3)}), {2}},
      {"$lte number", C("n", FilterOp::Lte, {N(-2.5)}), {2}},
      {"range over NaN matches nothing", C("n", FilterOp::Lt, {N(NAN)}), {}},
      {"$gte string (dates)", C("date", FilterOp::Gte, {S("2024-01-05")}), {0, 2, 6}},
      {"$lt string", C("date", FilterOp::Lt, {S("2024-01-05")}), {1}},
      {"$gt string skips numbers", C("n", FilterOp::Gt, {S("")}), {3}},
      {"a missing field everywhere", Filter::equals("absent", N(1)), {}},
      {"the embedding is an array of numbers", Filter::equals("embedding", N(1)), {0, 1, 2, 3, 4, 6, 7}},
      {"a dotted path reaches into an object", Filter::equals("n.v", N(3)), {4}},
      {"$exists", C("ok", FilterOp::Exists, {B(true)}), {0, 1, 3, 4, 7}},
      {"$exists false: null is present", C("user", FilterOp::Exists, {B(false)}), {5}},
      {"$prefix", C("date", FilterOp::Prefix, {S("2024-01")}), {0, 6}},
      {"$prefix matches strings only", C("n", FilterOp::Prefix, {S("")}), {3}},
      {"$all on arrays only", C("user", FilterOp::All, {S("ann")}), {4}},
      {"$size", C("embedding", FilterOp::Size, {N(2)}), {0, 1, 2, 3, 4, 5, 6, 7}},
      {"$not", Filter::negation(Filter::equals("user", S("ann"))), {1, 3, 5, 6, 7}},
      {"all of several fields", Filter::all({Filter::equals("user", S("ann")), C("n", FilterOp::Gt, {N(0)})}), {0}},
      {"all of nothing is everything", Filter::all({}), {0, 1, 2, 3, 4, 5, 6, 7}},
      {"any", Filter::any({Filter::equals("ok", B(false)), C("n", FilterOp::Gte, {N(7)})}), {1, 6, 7}},
      {"any of nothing is nothing", Filter::any({}), {}},
      {"nested",
       Filter::all({Filter::any({Filter::equals("user", S("ann")), Filter::equals("user", S("bob"))}),
                    C("date", FilterOp::Lt, {S("2024-02")})}),
       {0, 1}},
  };
  // One set of columns serves the whole table, which is what makes the field count after the loop
  // meaningful.
  MetadataColumns columns;
  for (const Case& c : cases) EXPECT_EQ(select(columns, c.filter), c.expected) << c.name;
  // Every field above was extracted once and kept.
  EXPECT_EQ(columns.field_count(), 7u);
}

TEST(Filter, ToleratesMetadataThatIsNotAnObject) {
  // In order: an array, an empty text, a misspelt literal and a proper object. The first three
  // must act as documents without the field and must not spoil the fourth.
  const std::vector<std::string> texts = {"[1,2]", "", "{\"a\":tru}", "{\"a\":1}"};
  MetadataColumns columns;
  const SlotSet set = columns.select(Filter::equals("a", N(1)), texts.size(),
                                     [&texts](size_t s) { return std::string_view(texts[s]); });
  EXPECT_EQ(slots_of(set, texts.size()), (std::vector<size_t>{3}));
}

// Names are checked in both directions: the name gives an operator, and that operator gives the
// same name back. The dollar sign is part of the name, so "eq" is refused.
TEST(Filter, NamesItsOperators) {
  FilterOp op;
  for (const char* name :
       {"$eq", "$ne", "$in", "$nin", "$gt", "$gte", "$lt", "$lte", "$prefix", "$all", "$size", "$exists"}) {
    ASSERT_TRUE(hybridstore::filter_op_from_name(name, op)) << name;
    EXPECT_STREQ(hybridstore::filter_op_name(op), name);
  }
  EXPECT_FALSE(hybridstore::filter_op_from_name("$regex", op));
  EXPECT_FALSE(hybridstore::filter_op_from_name("eq", op));
}

// Memory use serves as the witness here: it grows when a filter first reads a field and stays the
// same when the filter is repeated.
TEST(Filter, ColumnsAreKeptByTheStoreAndCounted) {
  VectorStore store(2);
  for (int i = 0; i < 3000; ++i) {
    const std::string json = "{\"id\":\"d" + std::to_string(i) + "\",\"text\":\"t\",\"metadata\":{\"group\":\"g" +
                             std::to_string(i % 10) + "\",\"rank\":" + std::to_string(i) + ",\"embedding\":[1,0]}}";
    ASSERT_EQ(add_json(store, json), SUCCESS);
  }
  // The group is i % 10, so "g3" belongs to slots 3, 13, 23 and so on, 300 of the 3000.
  const Filter f = Filter::equals("group", S("g3"));
  EXPECT_EQ(store.matching(f).count, 0u);  // open: nothing is searchable yet
  store.finalize();
  // Measured after finalizing and before the first filter on the finalized store, so that the
  // difference below shows the cost of the column.
  const size_t before = store.memory_bytes();
  const SlotSet set = store.matching(f);
  EXPECT_EQ(set.count, 300u);
  for (size_t s = 3; s < 3000; s += 10) EXPECT_TRUE(set.contains(s));
  const size_t after = store.memory_bytes();
  // The lower bound is 9 bytes a document, here 27000 bytes for the group column.
  EXPECT_GE(after, before + 3000 * 9);
  EXPECT_EQ(store.matching(f).count, 300u);
  EXPECT_EQ(store.memory_bytes(), after);  // kept, not extracted again
  EXPECT_EQ(store.matching(C("rank", FilterOp::Lt, {N(1500)})).count, 1500u);
  // The filter on rank needed a second column, so the store must now report more than with group
  // alone.
  EXPECT_GT(store.memory_bytes(), after);
}

// Eight threads start on empty columns, so several may want the same field before it has been
// extracted. They must get the right sets and leave a single column per field.
TEST(Filter, ConcurrentFirstUsesAgree) {
  hybridstore::test_hooks::set_worker_cost(1);  // extraction on several workers too
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i)
    texts.push_back("{\"a\":" + std::to_string(i % 7) + ",\"b\":\"x" + std::to_string(i % 3) + "\"}");
  MetadataColumns columns;
  auto metadata = [&texts](size_t s) { return std::string_view(texts[s]); };
  std::vector<size_t> counts(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < counts.size(); ++t) {
    // Each thread writes only its own element of counts, and the elements are read after the
    // joins, so no lock is needed.
    threads.emplace_back([&, t] {
      const Filter f =
          t % 2 ? Filter::equals("a", N(3)) : Filter::all({Filter::equals("a", N(3)), Filter::equals("b", S("x1"))});
      counts[t] = columns.select(f, texts.size(), metadata).count;
    });
  }
  for (auto& th : threads) th.join();
  // 5000 is 714 * 7 + 2, and the two left over have remainders 0 and 1, so 714 values have
  // remainder 3. Adding i % 3 == 1 leaves i % 21 == 10, and 5000 is 238 * 21 + 2, which gives 238.
  for (size_t t = 0; t < counts.size(); ++t) EXPECT_EQ(counts[t], t % 2 ? 714u : 238u) << t;
  // Threads that raced for a field must not have stored it twice.
  EXPECT_EQ(columns.field_count(), 2u);
  hybridstore::test_hooks::set_worker_cost(0);
}

// Surrogates are the hard part. A high one followed by a low one joins into one code point: d83d
// and de00 give 0x10000 + (0x3d << 10) + 0x200 = U+1F600, four bytes in UTF-8. One without its
// partner is written as the three bytes its own value would take, so that it stays distinct from
// other strings.
TEST(Filter, DecodesJsonStringsAsJavaScriptReadsThem) {
  const struct {
    const char* escaped;
    // A std::string with an explicit length, because one case decodes to text with a NUL inside,
    // which a C string would cut short.
    std::string decoded;
  } cases[] = {
      {"plain", "plain"},
      {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
      {R"(\u00e9\u6771)", "\xc3\xa9\xe6\x9d\xb1"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},  // a pair is one character
      {R"(\ud800)", "\xed\xa0\x80"},            // a lone high surrogate stays itself
      {R"(\udc00x)", "\xed\xb0\x80x"},          // a lone low one too
      {R"(\ud800\u0041)", "\xed\xa0\x80"
                          "A"},                                   // high, then no low
      {R"(\ud800\ud800\udc00)", "\xed\xa0\x80\xf0\x90\x80\x80"},  // lone, then a pair
      {R"(a\u0000b)", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(hybridstore::decode_json_string(c.escaped, out)) << c.escaped;
    EXPECT_EQ(out, c.decoded) << c.escaped;
  }
  std::string out;
  // In order: an unknown escape, too few hex digits, a digit that is not hex, and a backslash with
  // nothing after it.
  for (const char* bad : {R"(\x)", R"(\u12)", R"(\u12g4)", "\\"}) {
    EXPECT_FALSE(hybridstore::decode_json_string(bad, out)) << bad;
  }
}

// What JSON.parse reads: lone surrogates kept, NUL in keys, numbers beyond
// the double range as infinities; a faulty key or value hides nothing else.
TEST(Filter, ReadsEveryValueJsonParseReads) {
  // Each text puts an odd value or key ahead of "after", so reading that field shows whether the
  // reader got past it.
  const std::vector<std::string> texts = {
      R"({"s":"\ud800","k\ud800":1,"after":1,"big":1e400})",                     // 0
      R"({"s":"\ufffd","k\u0000z":2,"after":2,"big":-1e400,"tiny":1e-400})",     // 1
      R"({"s":"\ud83d\ude00","big":123456789012345678901234567890,"after":3})",  // 2
  };
  MetadataColumns columns;
  // The runs share one set of columns, so a field asked for twice, such as "big", is answered from
  // the same column when it has been kept.
  auto run = [&](const Filter& f) {
    return slots_of(columns.select(f, texts.size(), [&texts](size_t s) { return std::string_view(texts[s]); }),
                    texts.size());
  };
  using V = std::vector<size_t>;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(run(Filter::equals("s", S("\xed\xa0\x80"))), (V{0}));
  EXPECT_EQ(run(Filter::equals("s", S("\xef\xbf\xbd"))), (V{1}));  // U+FFFD is not a lone surrogate
  EXPECT_EQ(run(Filter::equals("s", S("\xf0\x9f\x98\x80"))), (V{2}));
  // The operand is U+E000. In UTF-16 units the pair in slot 2 starts with d83d and would sort
  // below it, but its code point U+1F600 lies above, so only the lone surrogate passes.
  EXPECT_EQ(run(C("s", FilterOp::Lt, {S("\xee\x80\x80")})), (V{0}));  // below U+E000: code point order
  EXPECT_EQ(run(Filter::equals("k\xed\xa0\x80", N(1))), (V{0}));
  // The length is given so that the NUL stays in the field name. The next check shows that the
  // stored key is not cut to "k" either.
  EXPECT_EQ(run(Filter::equals(std::string("k\0z", 3), N(2))), (V{1}));
  EXPECT_EQ(run(Filter::equals("k", N(2))), (V{}));
  // Every slot passes, so neither the surrogates, the NUL in a key nor the huge number hid the
  // later member.
  EXPECT_EQ(run(C("after", FilterOp::Gte, {N(1)})), (V{0, 1, 2}));
  EXPECT_EQ(run(Filter::equals("big", N(inf))), (V{0}));
  EXPECT_EQ(run(Filter::equals("big", N(-inf))), (V{1}));
  // Slot 2 holds about 1.23e29, an ordinary double just above the bound, and slot 0 an infinity.
  // With the bound at 1e308 only the infinity is left.
  EXPECT_EQ(run(C("big", FilterOp::Gt, {N(1e29)})), (V{0, 2}));
  EXPECT_EQ(run(C("big", FilterOp::Gt, {N(1e308)})), (V{0}));
  EXPECT_EQ(run(C("big", FilterOp::Lt, {N(-1e308)})), (V{1}));
  // 1e-400 is too small for a double and reads as 0, not as a missing value.
  EXPECT_EQ(run(Filter::equals("tiny", N(0))), (V{1}));
}

// The reference for $in is an any-filter with one equality per operand. The list is long, more
// than 5000 operands, and mixes numbers, strings, a boolean and NaN.
TEST(Filter, InAndNinAgreeWithTheirOperandsOneByOne) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    // The remainder of i by 4 picks the type: a number, a string, a boolean, or a mostly missing
    // field. In the last group every third text holds -0 instead, so the sign of zero is tested
    // from the stored side as well.
    texts.push_back(i % 4 == 0   ? "{\"v\":" + std::to_string(i % 50) + "}"
                    : i % 4 == 1 ? "{\"v\":\"s" + std::to_string(i % 50) + "\"}"
                    : i % 4 == 2 ? std::string(i % 8 == 2 ? "{\"v\":true}" : "{\"v\":false}")
                                 : std::string(i % 3 ? "{}" : "{\"v\":-0}"));
  }
  MetadataColumns columns;
  auto metadata = [&texts](size_t s) { return std::string_view(texts[s]); };
  std::vector<FilterValue> operands;
  // The 14 values 0, 3, ..., 39 are added both as a number and as a string, so a match must
  // respect the type: the number 6 and the string "s6" are separate operands.
  for (int j = 0; j < 40; j += 3) {
    operands.push_back(N(j));
    operands.push_back(S(("s" + std::to_string(j)).c_str()));
  }
  // Only true is listed, so the documents holding false must end up on the $nin side.
  operands.push_back(B(true));
  // NaN equals nothing, so as an operand it must add no document, and it must not disturb the
  // matching of the others.
  operands.push_back(N(std::nan("")));
  // None of these strings is stored. They only make the list long, and must not change the answer.
  for (int j = 0; j < 5000; ++j) operands.push_back(S(("absent" + std::to_string(j)).c_str()));
  std::vector<Filter> each;
  for (const FilterValue& v : operands) each.push_back(Filter::equals("v", v));
  const SlotSet any = columns.select(Filter::any(each), texts.size(), metadata);
  const SlotSet in = columns.select(C("v", FilterOp::In, operands), texts.size(), metadata);
  const SlotSet nin = columns.select(C("v", FilterOp::Nin, operands), texts.size(), metadata);
  EXPECT_EQ(slots_of(in, texts.size()), slots_of(any, texts.size()));
  EXPECT_GT(in.count, 0u);
  // Equal totals alone could hide two errors that cancel out, so the loop below also checks that
  // each slot is in exactly one of the two sets.
  EXPECT_EQ(in.count + nin.count, texts.size());
  for (size_t s = 0; s < texts.size(); ++s) EXPECT_NE(in.contains(s), nin.contains(s)) << s;
  // -0 is 0.
  EXPECT_EQ(columns.select(C("v", FilterOp::In, {N(0)}), texts.size(), metadata).count,
            columns.select(C("v", FilterOp::In, {N(-0.0)}), texts.size(), metadata).count);
}

// Two properties of the cache: a field that no document has costs a small fixed amount, and the
// columns that are kept stay under the limit while answers remain right.
TEST(Filter, AbsentFieldsCostNoMemoryPerDocumentAndColumnsStayWithinTheLimit) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string t = "{\"embedding\":[1,0]";
    // Field f of document i holds (i + f) % 10, so any digit is found in 2000 of the 20000
    // documents, whichever field is asked.
    for (int f = 0; f < 8; ++f) t += ",\"f" + std::to_string(f) + "\":" + std::to_string((i + f) % 10);
    texts.push_back(t + "}");
  }
  auto metadata = [&texts](size_t s) { return std::string_view(texts[s]); };
  MetadataColumns columns;
  std::vector<Filter> absent;
  // $ne keeps documents without the field, so all 500 conditions hold for every document and the
  // conjunction selects everything.
  for (int f = 0; f < 500; ++f) absent.push_back(C(("none" + std::to_string(f)).c_str(), FilterOp::Ne, {N(1)}));
  EXPECT_EQ(columns.select(Filter::all(absent), texts.size(), metadata).count, texts.size());
  EXPECT_EQ(columns.field_count(), 500u);
  // That is under 1 KB a field. At 9 bytes a document, a single full column would take 180000
  // bytes.
  EXPECT_LT(columns.memory_bytes(), 500u * 1024);  // nothing per document
  EXPECT_EQ(columns.select(Filter::equals("none3", N(1)), texts.size(), metadata).count, 0u);

  // One present column is about 9 bytes a document; room for three of them.
  columns.set_memory_limit(3 * 20000 * 9 + 500 * 1024);
  // Eight fields take turns in room for about three, so columns are dropped and extracted again.
  // The counts must stay right and the limit must hold after every select.
  for (int round = 0; round < 3; ++round) {
    for (int f = 0; f < 8; ++f) {
      const std::string field = "f" + std::to_string(f);
      EXPECT_EQ(columns.select(Filter::equals(field, N(3)), texts.size(), metadata).count, 2000u) << field;
      EXPECT_LE(columns.memory_bytes(), columns.memory_limit());
    }
  }
  // The most recently used stay.
  const size_t kept = columns.field_count();
  // f7 was the last field used in the loop, so it must still be held, and asking for it again must
  // not change the number of columns.
  columns.select(Filter::equals("f7", N(3)), texts.size(), metadata);
  EXPECT_EQ(columns.field_count(), kept);
  // Below one column, a filter still answers; nothing is kept.
  columns.set_memory_limit(1000);
  // f1 is 3 and f2 is 4 for the same documents, those with i % 10 == 2, so the conjunction still
  // selects 2000.
  EXPECT_EQ(
      columns.select(Filter::all({Filter::equals("f1", N(3)), Filter::equals("f2", N(4))}), texts.size(), metadata)
          .count,
      2000u);
  EXPECT_LE(columns.memory_bytes(), 1000u);
}

// The limit forces columns out while other threads may be reading them. A select must still finish
// on consistent data, which is checked slot by slot against values computed from i.
TEST(Filter, ConcurrentFiltersAgreeWhileColumnsAreDropped) {
  hybridstore::test_hooks::set_worker_cost(1);  // extraction on several workers too
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) {
    std::string t = "{";
    // The value is (i + f) % 4, which the threads can recompute without parsing a text.
    for (int f = 0; f < 6; ++f) t += (f ? ",\"f" : "\"f") + std::to_string(f) + "\":" + std::to_string((i + f) % 4);
    texts.push_back(t + "}");
  }
  MetadataColumns columns;
  columns.set_memory_limit(2 * 4000 * 9);  // about two columns: most selects drop one another's
  auto metadata = [&texts](size_t s) { return std::string_view(texts[s]); };
  // One counter per thread: a thread writes only its own, and the main thread reads them after
  // joining.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // The two names move at different speeds, so the pairs of fields keep changing. They
        // coincide when round + 1 is a multiple of 6, in which case the filter accepts 1, 2 or 3
        // in one field.
        const std::string a = "f" + std::to_string((t + round) % 6), b = "f" + std::to_string((t + 2 * round + 1) % 6);
        const Filter f = Filter::any({Filter::equals(a, N(1)), C(b.c_str(), FilterOp::In, {N(2), N(3)})});
        const SlotSet set = columns.select(f, texts.size(), metadata);
        size_t expected = 0;
        for (int i = 0; i < 4000; ++i) {
          // substr(1) drops the leading "f" to get the field's number back, from which the stored
          // value follows.
          const int va = (i + std::stoi(a.substr(1))) % 4, vb = (i + std::stoi(b.substr(1))) % 4;
          const bool pass = va == 1 || vb == 2 || vb == 3;
          expected += pass;
          if (set.contains(i) != pass) ++wrong[t];
        }
        // The count is checked apart from the membership, since a set could hold the right slots
        // and still report a wrong total.
        if (set.count != expected) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << t;
  EXPECT_LE(columns.memory_bytes(), columns.memory_limit());
  hybridstore::test_hooks::set_worker_cost(0);
}

// A column read for some slots and extended as documents are appended holds
// what one read at once holds, for arrays and nested members alike.
TEST(Filter, ColumnsOfArraysAndPathsExtendAsSlotsGrow) {
  // Document i has i % 4 tags, numbered from i % 7 upwards and wrapping at 7: document 7 has t0,
  // t1 and t2. Every fourth document has an empty array, which is present but has no elements.
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) {
    std::string tags = "[";
    for (int j = 0; j < i % 4; ++j) tags += (j ? ",\"t" : "\"t") + std::to_string((i + j) % 7) + "\"";
    texts.push_back("{\"tags\":" + tags + "],\"loc\":{\"lines\":{\"from\":" + std::to_string(i % 9) + "}}" +
                    (i % 5 == 0 ? ",\"loc.lines.from\":null}" : "}"));
  }
  auto metadata = [&texts](size_t s) { return std::string_view(texts[s]); };
  const std::vector<Filter> filters = {
      Filter::equals("tags", S("t3")),
      C("tags", FilterOp::Nin, {S("t3"), S("t5")}),
      C("tags", FilterOp::Gte, {S("t4")}),
      C("tags", FilterOp::All, {S("t1"), S("t2")}),
      C("tags", FilterOp::Size, {N(0)}),
      C("loc.lines.from", FilterOp::Gte, {N(4)}),
      C("loc.lines.from", FilterOp::Exists, {B(true)}),
  };
  // Lives through the whole test, so its columns are extended from one slot count to the next,
  // while each fresh one reads its column in one go.
  MetadataColumns grown;
  // The steps include growth by a single slot, from 100 to 101, as well as larger jumps.
  for (const size_t slots : {size_t{100}, size_t{101}, size_t{350}, size_t{600}}) {
    for (const Filter& f : filters) {
      MetadataColumns fresh;
      EXPECT_EQ(slots_of(grown.select(f, slots, metadata), slots), slots_of(fresh.select(f, slots, metadata), slots))
          << slots;
    }
  }
  // A column read further than a select asks answers for the slots asked only.
  for (const Filter& f : filters) {
    MetadataColumns fresh;
    EXPECT_EQ(slots_of(grown.select(f, 250, metadata), 250), slots_of(fresh.select(f, 250, metadata), 250));
  }
  // The literal member holding null wins over the walk: every fifth slot lacks a number.
  EXPECT_EQ(grown.select(C("loc.lines.from", FilterOp::Gte, {N(0)}), 600, metadata).count, 480u);
  // The arrays are empty where i % 4 is 0, which is 150 of 600. An empty array has size 0 and is
  // not taken for a missing field.
  EXPECT_EQ(grown.select(C("tags", FilterOp::Size, {N(0)}), 600, metadata).count, 150u);
}
