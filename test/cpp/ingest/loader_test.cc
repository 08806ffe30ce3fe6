// Loading a directory of JSON files with each loader: what is stored, the one line of each refused document, and
// unreadable entries.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ingest/file_documents.h"
#include "ingest/loader.h"
#include "test_util.h"

using namespace hybridstore;

namespace fs = std::filesystem;

namespace {

using Loader = bool (*)(VectorStore*, const std::string&, std::string*);

// Splits captured stderr at newlines. A final newline adds no empty element, and empty input gives
// an empty vector, but a blank line in between is kept as "". Comparing the whole vector therefore
// also catches extra output.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// One line says what is wrong, where: no line before it, no hint lines after.
TEST(StandardReadLoader, WritesOneLineForEachRefusedDocument) {
  // The document has no "metadata" at all, yet the call still returns true: a refused document
  // does not count as a failure to load the directory.
  TempDir dir;
  const std::string missing = dir.file("missing.json", R"({"id":"a","text":"t"})");
  VectorStore store(2);
  std::string err = stderr_of([&] { EXPECT_TRUE(VectorStoreLoader::loadDirectory(&store, dir.path.string())); });
  EXPECT_EQ(lines(err),
            std::vector<std::string>{"Error adding document from " + missing + ": Missing required field 'metadata'"});

  TempDir dir2;
  // Three values go into a store of dimension 2, so the third is the one too many and the message
  // says "got at least 3".
  const std::string wrong = dir2.file("wrong.json", doc_json("a", "t", "1,2,3"));
  // Here the id is a number instead of a string; the rest of the document has the expected shape.
  const std::string type = dir2.file("type.json", R"({"id":1,"text":"t","metadata":{"embedding":[1,2]}})");
  VectorStore store2(2);
  err = stderr_of([&] { VectorStoreLoader::loadDirectory(&store2, dir2.path.string()); });
  auto got = lines(err);
  // Both lists are sorted before the comparison, so the test does not depend on which file is
  // reported first.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want2 = {
      "Error adding document from " + type +
          R"(: Wrong field type: "id" and "text" (or "content") must be strings, "metadata" an object and )"
          R"("embedding" in it an array of numbers)",
      "Error adding document from " + wrong + ": Too many embedding values: expected 2, got at least 3"};
  std::sort(want2.begin(), want2.end());
  EXPECT_EQ(got, want2);
}

TEST(StandardReadLoader, ReportsEntriesItCannotRead) {
  TempDir dir;
  dir.file("ok.json", doc_json("ok", "t", "1,2"));
  const std::string empty = dir.file("empty.json", "");
  // A directory whose name ends in .json, to show that the name alone does not make an entry
  // readable.
  fs::create_directory(dir.path / "x.json");
  // The link's target is never created, so asking for its size fails with "No such file or
  // directory".
  fs::create_symlink(dir.path / "gone", dir.path / "y.json");
  VectorStore store(2);
  const std::string err = stderr_of([&] { VectorStoreLoader::loadDirectory(&store, dir.path.string()); });
  auto got = lines(err);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {
      "Error getting size of " + (dir.path / "x.json").string() + ": Is a directory",
      "Error getting size of " + (dir.path / "y.json").string() + ": No such file or directory",
      "Error parsing " + empty + ": EMPTY: no JSON found",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Only ok.json is stored, and the three bad entries do not keep the store from being finalized.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.is_finalized());
}

TEST(StandardReadLoader, UnreadableFilesAreReportedByEachMode) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
  TempDir dir;
  const std::string secret = dir.file("secret.json", doc_json("s", "t", "1,2"));
  // Only the file loses its permissions. The directory can still be listed, so the failure comes
  // when the file itself is opened.
  fs::permissions(secret, fs::perms::none);
  // The expected text is the complete stderr of each mode, final newline included. The adaptive
  // loader also writes a summary line, which counts 0 files because the only one could not be
  // read.
  const std::pair<Loader, std::string> cases[] = {
      {&VectorStoreLoader::loadDirectory, "Error opening " + secret + ": Permission denied\n"},
      {&VectorStoreLoader::loadDirectoryMMap, "Error mapping file " + secret + ": Permission denied\n"},
      {&VectorStoreLoader::loadDirectoryAdaptive, "Error mapping file " + secret +
                                                      ": Permission denied\nAdaptive loader: 0 files read by the "
                                                      "parser threads (0 under 5 MiB, 0 of 5 MiB or more)\n"},
  };
  for (const auto& [loader, line] : cases) {
    VectorStore store(2);
    // Default arguments do not apply to calls through a function pointer, so the error pointer
    // that the direct calls above leave out has to be given here.
    EXPECT_EQ(stderr_of([&] { loader(&store, dir.path.string(), nullptr); }), line);
  }
}

// The parameter is the loader function itself; each TEST_P below runs once for every loader listed
// in the instantiation and calls it through GetParam().
class EveryLoader : public testing::TestWithParam<Loader> {};

TEST_P(EveryLoader, LoadsLargeFilesAndMixedShapes) {
  TempDir dir;
  std::string big = "[";
  for (int i = 0; i < 30000; ++i) {
    if (i) big += ",\n";
    big += doc_json("big" + std::to_string(i), "document number " + std::to_string(i), "0.5,0.25");
  }
  big += "]";
  // Guards the premise of the test: 2u << 20 is 2097152 bytes, so the 30000 documents must average
  // about 70 bytes each. Shortening their text could make this fail.
  ASSERT_GT(big.size(), 2u << 20);
  dir.file("big.json", big);
  dir.file("one.json", doc_json("one", "t", "1,1"));
  VectorStore store(2);
  // An ASSERT inside the lambda leaves only the lambda, so the checks after it still run when the
  // load fails.
  const std::string err = stderr_of([&] { ASSERT_TRUE(GetParam()(&store, dir.path.string(), nullptr)); });
  EXPECT_EQ(store.size(), 30001u);
  EXPECT_TRUE(store.is_finalized());
  // Embeddings are stored with length 1. The raw values 0.5,0.25 would give 0.25 + 0.0625 = 0.3125
  // here; scaled, they give 0.8 + 0.2 = 1. The sum is also 1 for "1,1", so it does not matter
  // which document is in slot 0.
  EXPECT_NEAR(store.get_entry(0).embedding[0] * store.get_entry(0).embedding[0] +
                  store.get_entry(0).embedding[1] * store.get_entry(0).embedding[1],
              1.0, 1e-6);
  // Searches for "Error" instead of requiring empty output, because the adaptive loader prints its
  // summary even when all goes well.
  EXPECT_EQ(err.find("Error"), std::string::npos) << err;
}

TEST_P(EveryLoader, ManyFilesSpreadOverAllParsersAreEachStoredOnce) {
  TempDir dir;
  constexpr int FILES = 96, PER_FILE = 40;
  for (int f = 0; f < FILES; ++f) {
    std::string array = "[";
    for (int i = 0; i < PER_FILE; ++i) {
      if (i) array += ",";
      // The dash keeps ids distinct: file 1, item 11 is "1-11" and file 11, item 1 is "11-1". The
      // last word depends only on the place in the file, so each one occurs once per file.
      array += doc_json(std::to_string(f) + "-" + std::to_string(i), "shared words w" + std::to_string(i), "1,0");
    }
    dir.file("f" + std::to_string(f) + ".json", array + "]");
  }
  VectorStore store(2);
  stderr_of([&] { ASSERT_TRUE(GetParam()(&store, dir.path.string(), nullptr)); });
  ASSERT_EQ(store.size(), size_t(FILES * PER_FILE));
  std::set<std::string_view> ids;
  // A document stored twice would leave the set smaller than the store.
  for (size_t i = 0; i < store.size(); ++i) ids.insert(store.get_entry(i).id);
  EXPECT_EQ(ids.size(), store.size());
  // Index counts must agree with the documents: "shared" is in all 96 * 40 = 3840 of them, "w7" in
  // one per file, so 96. A lost or doubled update would change these numbers.
  EXPECT_EQ(store.doc_freq("shared"), FILES * PER_FILE);
  EXPECT_EQ(store.postings("words")->size(), size_t(FILES * PER_FILE));
  EXPECT_EQ(store.doc_freq("w7"), FILES);
}

// Slots follow the file names, then the places in each file, whichever parser
// thread reads a file first; large files store their documents before they
// are read to the end, the others wait for their turn.
TEST_P(EveryLoader, SlotsFollowFileNamesThenPlacesInEachFile) {
  TempDir dir;
  std::vector<std::string> want;
  // Created out of name order and with very uneven sizes, so neither creation order nor the time a
  // file takes to parse matches the expected order.
  const std::vector<std::pair<std::string, int>> files = {{"d.json", 9000}, {"a.jsonl", 5000},  {"c.json", 3},
                                                          {"b.json", 1},    {"e.ndjson", 7000}, {"f0.json", 20}};
  for (const auto& [name, count] : files) {
    // Line files hold one document per line without brackets; the others hold a single JSON array.
    const bool lines = is_lines_file(name);
    std::string text = lines ? "" : "[";
    for (int i = 0; i < count; ++i) {
      if (i) text += lines ? "\n" : ",";
      text += doc_json(name + "#" + std::to_string(i), "same words", "1,1");
    }
    dir.file(name, lines ? text : text + "]");
  }
  for (int f = 1; f < 60; ++f) {
    const std::string name = "f" + std::to_string(f) + ".json";
    dir.file(name, "[" + doc_json(name + "#0", "same words", "1,1") + "]");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename().string());
  // Names sort as strings, not by number: f1.json, f10.json, ..., f19.json, f2.json.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Files missing from the table are f1.json to f59.json, which hold one document each.
    int count = 1;
    for (const auto& [n, c] : files)
      if (n == name) count = c;
    for (int i = 0; i < count; ++i) want.push_back(name + "#" + std::to_string(i));
  }
  for (unsigned threads : {1u, 3u, 8u}) {
    // Each thread count gets a fresh store, since a load leaves its store finalized.
    VectorStore store(2, VectorStore::MAX_DOCUMENTS, threads);
    const std::string err = stderr_of([&] { ASSERT_TRUE(GetParam()(&store, dir.path.string(), nullptr)); });
    // Checked first so that every slot read below exists.
    ASSERT_EQ(store.size(), want.size()) << err;
    for (size_t slot = 0; slot < want.size(); ++slot)
      ASSERT_EQ(store.get_entry(slot).id, want[slot]) << "slot " << slot << ", threads " << threads;
  }
}

// Unlike a refused document, a directory that cannot be listed makes the loader return false. The
// error must name both the path and the system's reason, and the store stays unfinalized.
TEST_P(EveryLoader, UnlistableDirectoryIsAnErrorAndLeavesTheStoreOpen) {
  VectorStore store(2);
  std::string error;
  EXPECT_FALSE(GetParam()(&store, "/nonexistent/hybridstore", &error));
  EXPECT_NE(error.find("/nonexistent/hybridstore"), std::string::npos);
  EXPECT_NE(error.find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(store.is_finalized());
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryLoader,
                         testing::Values(&VectorStoreLoader::loadDirectory, &VectorStoreLoader::loadDirectoryMMap,
                                         &VectorStoreLoader::loadDirectoryAdaptive),
                         [](const testing::TestParamInfo<Loader>& info) -> std::string {
                           // These names become test name suffixes and must be unique. A further
                           // loader without its own branch would also be called "Read" and clash.
                           if (info.param == &VectorStoreLoader::loadDirectoryMMap) return "MMap";
                           if (info.param == &VectorStoreLoader::loadDirectoryAdaptive) return "Adaptive";
                           return "Read";
                         });

TEST(Loader, AtLeastOneParserThread) {
  VectorStore store(2);
  EXPECT_GE(VectorStoreLoader::parser_thread_count(store), 1u);
}
