// Loads under hostile directories and resource limits, and the load report.
// Cases that could crash, hang or need limits run in a child process, so a
// crash shows as a signal and a hang as SIGALRM.
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/error_lines.h"
#include "ingest/loader.h"
#include "test_util.h"

using namespace hybridstore;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#else
#define UNDER_SANITIZER 0
#endif

namespace fs = std::filesystem;

namespace {

const LoadMode MODES[] = {LoadMode::Read, LoadMode::MMap, LoadMode::Adaptive};

const char* mode_name(LoadMode m) { return m == LoadMode::Read ? "Read" : m == LoadMode::MMap ? "MMap" : "Adaptive"; }

// Ends the child with a message when a condition fails.
void require(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "CHILD FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Runs body in a fresh process of this test binary; passes when it exits 0.
#define EXPECT_IN_CHILD(...) \
  do { \
    GTEST_FLAG_SET(death_test_style, "threadsafe"); \
    auto child_body = __VA_ARGS__; \
    EXPECT_EXIT((alarm(60), child_body(), std::_Exit(0)), testing::ExitedWithCode(0), ""); \
  } while (0)

// In a child: become an unprivileged user when running as root, so that
// permissions and per-user limits apply. The user is given the test's
// directory first, so that it can still remove it at the end.
void drop_root(const TempDir& dir) {
  if (geteuid() != 0) return;
  require(lchown(dir.path.c_str(), 65534, 65534) == 0, "chown");
  for (const auto& entry : fs::recursive_directory_iterator(dir.path))
    require(lchown(entry.path().c_str(), 65534, 65534) == 0, "chown");
  require(setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0, "dropping to uid 65534");
}

bool has_error(const LoadReport& r, const std::string& path, const std::string& message) {
  return std::any_of(r.errors.begin(), r.errors.end(),
                     [&](const LoadError& e) { return e.path == path && e.message == message; });
}

std::string describe(const LoadReport& r) {
  std::ostringstream out;
  out << "files " << r.files << ", documents " << r.documents << ", errors:";
  for (const LoadError& e : r.errors) out << "\n  [" << e.path << "] " << e.message;
  return out.str();
}

std::multiset<std::string> lines_of(const std::string& s) {
  std::multiset<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

}  // namespace

class LoadReportModes : public testing::TestWithParam<LoadMode> {};

TEST_P(LoadReportModes, HoldsTheCountsAndEveryLineWithItsFile) {
  const LoadMode mode = GetParam();
  TempDir dir;
  dir.file("one.json", doc_json("one", "first", "1,0"));
  dir.file("two.json", "[" + doc_json("a", "t", "1,0") + "," + doc_json("b", "t", "0,1") + "]");
  const std::string bad = dir.file("bad.json", R"({"id":"x","text":"t"})");
  const std::string empty = dir.file("empty.json", "");
  const std::string sub = (dir.path / "sub.json").string();
  fs::create_directory(sub);
  dir.file("ignored.txt", "not loaded");

  VectorStore store(2);
  LoadReport report;
  std::vector<LoadProgress> calls;
  std::atomic<int> inside{0};
  bool overlapped = false;
  auto progress = [&](const LoadProgress& p) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    calls.push_back(p);
    inside.fetch_sub(1);
  };
  std::string error;
  const std::string err = stderr_of(
      [&] { ASSERT_TRUE(VectorStoreLoader::load(&store, dir.path.string(), mode, &report, progress, &error)); });

  EXPECT_EQ(report.files, 5u);
  EXPECT_EQ(report.documents, 3u);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_TRUE(store.is_finalized());
  // The report holds exactly the lines written to the standard error stream,
  // but for the adaptive loader's summary, which is not a problem.
  std::multiset<std::string> reported;
  for (const LoadError& e : report.errors) reported.insert(e.message);
  std::multiset<std::string> written = lines_of(err);
  const std::string summary = "Adaptive loader: 4 files read by the parser threads (4 under 5 MiB, 0 of 5 MiB or more)";
  if (mode == LoadMode::Adaptive) {
    ASSERT_EQ(written.count(summary), 1u) << err;
    written.erase(summary);
  }
  EXPECT_EQ(reported, written) << describe(report);
  EXPECT_TRUE(has_error(report, bad, "Error adding document from " + bad + ": Missing required field 'metadata'"))
      << describe(report);
  EXPECT_TRUE(has_error(report, empty, "Error parsing " + empty + ": EMPTY: no JSON found")) << describe(report);
  const std::string sub_line = mode == LoadMode::MMap ? "Error mapping file " + sub + ": Not a regular file"
                                                      : "Error getting size of " + sub + ": Is a directory";
  EXPECT_TRUE(has_error(report, sub, sub_line)) << describe(report);
  EXPECT_FALSE(has_error(report, "", summary)) << describe(report);
  // Who read the four files handed on: the reader thread in the Read mode, the
  // parser threads otherwise.
  EXPECT_EQ(report.files_read_by_reader, mode == LoadMode::Read ? 4u : 0u);
  EXPECT_EQ(report.files_read_by_parsers, mode == LoadMode::Read ? 0u : 4u);

  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(overlapped);
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GE(calls[i].files_done, calls[i - 1].files_done);
    EXPECT_GE(calls[i].documents, calls[i - 1].documents);
  }
  EXPECT_EQ(calls.back().files, 5u);
  EXPECT_EQ(calls.back().files_done, 5u);
  EXPECT_EQ(calls.back().documents, 3u);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const LoadProgress& p) { return p.files_done == p.files; }),
            1);
}

// A store that does not log writes nothing to the standard error stream; its
// load reports still hold every line.
TEST_P(LoadReportModes, QuietStoreWritesNothingAndReportsAll) {
  TempDir dir;
  dir.file("one.json", doc_json("one", "first", "1,0"));
  const std::string bad = dir.file("bad.json", R"([{"id":"x","text":"t"}, 5, {"id":"y","text":"t","metadata":{}}])");
  VectorStore loud(2), quiet(2);
  quiet.set_log(false);
  LoadReport loud_report, quiet_report;
  const std::string loud_err = stderr_of([&] {
    ASSERT_TRUE(VectorStoreLoader::load(&loud, dir.path.string(), GetParam(), &loud_report, nullptr, nullptr));
  });
  EXPECT_NE(loud_err, "");
  EXPECT_EQ(stderr_of([&] {
              ASSERT_TRUE(
                  VectorStoreLoader::load(&quiet, dir.path.string(), GetParam(), &quiet_report, nullptr, nullptr));
            }),
            "");
  ASSERT_EQ(quiet_report.errors.size(), loud_report.errors.size());
  EXPECT_EQ(quiet_report.errors.size(), 3u) << describe(quiet_report);
  EXPECT_TRUE(
      has_error(quiet_report, bad, "Error adding document from " + bad + " [0]: Missing required field 'metadata'"))
      << describe(quiet_report);
  EXPECT_TRUE(
      has_error(quiet_report, bad,
                "Error adding document from " + bad + " [2]: Missing required field 'embedding' inside 'metadata'"))
      << describe(quiet_report);

  VectorStore quiet_adds(2);
  quiet_adds.set_log(false);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(add_json(quiet_adds, R"({"id":"a","text":"t"})"), JSON_NO_SUCH_FIELD); }), "");
}

TEST_P(LoadReportModes, UnlistableDirectoryThrowsAndAFinalizedStoreSaysWhyItReadNothing) {
  VectorStore store(2);
  LoadReport report;
  report.files = 99;
  std::string error;
  EXPECT_FALSE(VectorStoreLoader::load(&store, "/nonexistent/hybridstore", GetParam(), &report, nullptr, &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(report.files, 0u);
  EXPECT_FALSE(store.is_finalized());

  TempDir dir;
  dir.file("one.json", doc_json("one", "t", "1,0"));
  store.finalize();
  int calls = 0;
  const std::string line = "Error loading " + dir.path.string() + ": " + error_message(STORE_ALREADY_FINALIZED);
  EXPECT_EQ(stderr_of([&] {
              EXPECT_TRUE(VectorStoreLoader::load(
                  &store, dir.path.string(), GetParam(), &report, [&](const LoadProgress&) { ++calls; }, &error));
            }),
            line + "\n");
  EXPECT_EQ(report.files, 0u);
  EXPECT_EQ(report.documents, 0u);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0].message, line);
  EXPECT_EQ(calls, 1);
}

// A FIFO would block open() until a writer came; sockets and devices cannot be
// read as files either. Each is named and skipped; the rest loads.
TEST_P(LoadReportModes, SkipsWhatIsNotARegularFileWithoutBlocking) {
  const LoadMode mode = GetParam();
  EXPECT_IN_CHILD([&] {
    TempDir dir;
    dir.file("ok.json", doc_json("ok", "t", "1,0"));
    const std::string fifo = (dir.path / "pipe.json").string();
    require(mkfifo(fifo.c_str(), 0644) == 0, "mkfifo");
    const std::string device = (dir.path / "null.json").string();
    fs::create_symlink("/dev/null", device);
    const std::string dangling = (dir.path / "gone.json").string();
    fs::create_symlink(dir.path / "missing", dangling);
    const std::string sock = (dir.path / "sock.json").string();
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    require(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    VectorStore store(2);
    LoadReport report;
    require(VectorStoreLoader::load(&store, dir.path.string(), mode, &report, nullptr, nullptr), "load");
    require(store.size() == 1 && report.files == 5, describe(report));
    for (const std::string& p : {fifo, device, dangling, sock}) {
      const size_t n =
          std::count_if(report.errors.begin(), report.errors.end(), [&](const LoadError& e) { return e.path == p; });
      require(n == 1, p + " has " + std::to_string(n) + " lines: " + describe(report));
    }
  });
}

// A file shortened by someone else while it is being loaded was a SIGBUS when
// it was mapped; now it is one line, or parsed as far as it was read.
TEST_P(LoadReportModes, FilesRewrittenDuringTheLoadNeverCrashIt) {
  const LoadMode mode = GetParam();
  EXPECT_IN_CHILD([&] {
    TempDir dir;
    std::string array = "[";
    for (int i = 0; i < 3000; ++i) array += (i ? "," : "") + doc_json("d" + std::to_string(i), "words", "1,0");
    array += "]";
    constexpr int FILES = 48;
    for (int f = 0; f < FILES; ++f) dir.file("f" + std::to_string(f) + ".json", array);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int round = 0; !done.load(); ++round) {
        for (int f = 0; f < FILES && !done.load(); ++f) {
          const std::string p = (dir.path / ("f" + std::to_string(f) + ".json")).string();
          // As fs.writeFileSync does: truncate, then write.
          const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
          if (fd < 0) continue;
          if (round % 2 == 0)
            hybridstore::write_all(fd, array.data(), array.size() / 3);
          else
            hybridstore::write_all(fd, array.data(), array.size());
          ::close(fd);
        }
      }
    });
    for (int run = 0; run < 6; ++run) {
      VectorStore store(2);
      LoadReport report;
      testing::internal::CaptureStderr();
      const bool ok = VectorStoreLoader::load(&store, dir.path.string(), mode, &report, nullptr, nullptr);
      testing::internal::GetCapturedStderr();
      require(ok && store.is_finalized() && report.files == FILES, describe(report));
      require(store.size() <= size_t(FILES) * 3000, "too many documents");
    }
    done = true;
    writer.join();
  });
}

// Entries that exist but cannot be looked at are named in every mode (the
// adaptive mode dropped them without a word).
TEST_P(LoadReportModes, NamesEntriesWhoseSizeCannotBeRead) {
  const LoadMode mode = GetParam();
  EXPECT_IN_CHILD([&] {
    TempDir dir;
    // Readable but not searchable: listed, yet no entry can be looked up.
    const fs::path locked = dir.path / "locked";
    fs::create_directory(locked);
    std::ofstream(locked / "a.json") << doc_json("a", "t", "1,0");
    std::ofstream(locked / "b.json") << doc_json("b", "t", "1,0");
    fs::permissions(locked,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    drop_root(dir);
    VectorStore store(2);
    LoadReport report;
    require(VectorStoreLoader::load(&store, locked.string(), mode, &report, nullptr, nullptr), "load");
    require(report.files == 2 && store.size() == 0, describe(report));
    for (const char* name : {"a.json", "b.json"}) {
      const std::string p = (locked / name).string();
      const std::string want = mode == LoadMode::MMap ? "Error mapping file " + p + ": Permission denied"
                                                      : "Error getting size of " + p + ": Permission denied";
      require(has_error(report, p, want), describe(report));
    }
  });
}

// Files the user may not read, small and large (the adaptive mode reads the
// large ones on its reader thread).
TEST_P(LoadReportModes, NamesFilesItMayNotRead) {
  const LoadMode mode = GetParam();
  EXPECT_IN_CHILD([&] {
    TempDir dir;
    dir.file("ok.json", doc_json("ok", "t", "1,0"));
    const std::string small = dir.file("small.json", doc_json("s", "t", "1,0"));
    const std::string large = dir.file("large.json", "");
    require(truncate(large.c_str(), off_t(6) << 20) == 0, "truncate");
    fs::permissions(small, fs::perms::none);
    fs::permissions(large, fs::perms::none);
    drop_root(dir);
    VectorStore store(2);
    LoadReport report;
    require(VectorStoreLoader::load(&store, dir.path.string(), mode, &report, nullptr, nullptr), "load");
    require(report.files == 3 && store.size() == 1, describe(report));
    const std::string small_line =
        (mode == LoadMode::Read ? "Error opening " : "Error mapping file ") + small + ": Permission denied";
    const std::string large_line =
        (mode == LoadMode::MMap ? "Error mapping file " : "Error opening ") + large + ": Permission denied";
    require(has_error(report, small, small_line) && has_error(report, large, large_line), describe(report));
    require(report.errors.size() == 2u, describe(report));
    require(report.files_read_by_reader + report.files_read_by_parsers == 1, describe(report));
  });
}

TEST_P(LoadReportModes, NamesFilesWhosePathIsTooLong) {
  const LoadMode mode = GetParam();
  TempDir dir;
  // A directory whose own path fits in PATH_MAX, holding an entry whose path does not.
  std::string deep = dir.path.string();
  const std::string part(200, 'd');
  while (deep.size() + part.size() + 1 < PATH_MAX - 10) {
    deep += "/" + part;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
  }
  const int dfd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  const std::string name = std::string(250, 'f') + ".json";
  const int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string doc = doc_json("a", "t", "1,0");
  ASSERT_TRUE(hybridstore::write_all(fd, doc.data(), doc.size()));
  ::close(fd);
  ::close(dfd);
  const std::string p = deep + "/" + name;
  ASSERT_GT(p.size(), size_t(PATH_MAX));

  VectorStore store(2);
  LoadReport report;
  stderr_of([&] { ASSERT_TRUE(VectorStoreLoader::load(&store, deep, mode, &report, nullptr, nullptr)); });
  EXPECT_EQ(report.files, 1u);
  EXPECT_EQ(store.size(), 0u);
  const std::string want = mode == LoadMode::MMap ? "Error mapping file " + p + ": File name too long"
                                                  : "Error getting size of " + p + ": File name too long";
  EXPECT_TRUE(has_error(report, p, want)) << describe(report);
}

// A file beyond the parser's limit is refused before anything is allocated or read.
TEST_P(LoadReportModes, FilesAboveTheParserLimitAreRefusedUnread) {
  TempDir dir;
  dir.file("ok.json", doc_json("ok", "t", "1,0"));
  const std::string huge = dir.file("huge.json", "");
  ASSERT_EQ(truncate(huge.c_str(), off_t(16) << 30), 0);  // sparse
  VectorStore store(2);
  LoadReport report;
  stderr_of(
      [&] { ASSERT_TRUE(VectorStoreLoader::load(&store, dir.path.string(), GetParam(), &report, nullptr, nullptr)); });
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(
      has_error(report, huge,
                "Error parsing " + huge +
                    ": the file is 17179869184 bytes, and a .json file may hold at most 1073741824 bytes (1 GiB); "
                    "split it, or write it as JSON Lines (.jsonl), which has no such limit"))
      << describe(report);
}

// A JSON Lines file is read a piece at a time, so that past the parser's limit
// every line still loads or is named by its number.
TEST_P(LoadReportModes, JsonLinesFilesAboveTheParserLimitLoadEveryLine) {
  TempDir dir;
  dir.file("ok.json", doc_json("ok", "t", "1,0"));
  const std::string big = dir.file("big.jsonl", doc_json("first", "t", "1,0") + "\n");
  // Sparse: a document every 64 MiB, NUL bytes between them, 1088 MiB in all.
  constexpr off_t STEP = off_t(64) << 20;
  constexpr int DOCUMENTS = 17;
  const int fd = open(big.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (int i = 1; i <= DOCUMENTS; ++i) {
    const std::string line = "\n" + doc_json("d" + std::to_string(i), "t", "1,0") + "\n";
    ASSERT_EQ(pwrite(fd, line.data(), line.size(), STEP * i), static_cast<ssize_t>(line.size()));
  }
  close(fd);
  ASSERT_GT(fs::file_size(big), VectorStoreLoader::PARSER_MAX_CAPACITY);
  VectorStore store(2);
  LoadReport report;
  stderr_of(
      [&] { ASSERT_TRUE(VectorStoreLoader::load(&store, dir.path.string(), GetParam(), &report, nullptr, nullptr)); });
  EXPECT_EQ(store.size(), 2u + DOCUMENTS);
  EXPECT_TRUE(store.contains("first"));
  EXPECT_TRUE(store.contains("d" + std::to_string(DOCUMENTS)));
  // Each run of NUL bytes is a line of its own, named by its number; nothing else is named.
  ASSERT_EQ(report.errors.size(), size_t(DOCUMENTS)) << describe(report);
  for (int i = 1; i <= DOCUMENTS; ++i) {
    const std::string& line = report.errors[i - 1].message;
    const std::string prefix = "Error parsing " + big + " (line " + std::to_string(2 * i) + "): ";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << describe(report);
  }
}

// A file the process cannot find room for: one line with the size, the rest loads.
TEST_P(LoadReportModes, FileTooLargeToHoldIsOneLineWithItsSize) {
  if (UNDER_SANITIZER) GTEST_SKIP() << "sanitizers need the address space this limits";
  const LoadMode mode = GetParam();
  EXPECT_IN_CHILD([&] {
    TempDir dir;
    dir.file("ok.json", doc_json("ok", "t", "1,0"));
    const std::string big = dir.file("big.json", "");
    constexpr off_t BIG = off_t(900) << 20;
    require(truncate(big.c_str(), BIG) == 0, "truncate");
    VectorStore store(2);
    std::ifstream status("/proc/self/status");
    size_t vm_kb = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoul(line.substr(7));
    }
    require(vm_kb > 0, "VmSize");
    // Room for the load's threads and small files, not for 900 MiB. One
    // malloc arena: each thread's own would reserve 64 MiB of address space.
    mallopt(M_ARENA_MAX, 1);
    const rlim_t limit = (rlim_t(vm_kb) << 10) + (rlim_t(512) << 20);
    const rlimit rl{limit, limit};
    require(setrlimit(RLIMIT_AS, &rl) == 0, "setrlimit");
    LoadReport report;
    bool ok = false;
    try {
      ok = VectorStoreLoader::load(&store, dir.path.string(), mode, &report, nullptr, nullptr);
    } catch (const std::exception& e) {
      require(false, std::string("threw: ") + e.what());
    }
    require(ok && store.size() == 1, describe(report));
    const std::string want = "Error reading " + big + ": cannot allocate " +
                             std::to_string(BIG + simdjson::SIMDJSON_PADDING) + " bytes to hold it";
    require(has_error(report, big, want), describe(report));
  });
}

// A loader thread that cannot start ended the process through std::terminate;
// now every started thread is joined and the load throws, the store left open.
TEST(LoadFailures, ThreadsThatCannotStartMakeTheLoadThrow) {
  EXPECT_IN_CHILD([&] {
    TempDir dir;
    for (int f = 0; f < 40; ++f) dir.file("f" + std::to_string(f) + ".json", doc_json("d", "t", "1,0"));
    VectorStore store(2);
    drop_root(dir);
    const rlimit rl{256, 256};
    require(setrlimit(RLIMIT_NPROC, &rl) == 0, "setrlimit");
    // Take every thread the limit allows, then give one back: the load's
    // reader starts and its first parser thread cannot.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::thread> holders;
    try {
      for (int i = 0; i < 512; ++i) {
        holders.emplace_back([&] {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return release; });
        });
      }
    } catch (const std::system_error&) {
    }
    require(holders.size() < 512, "the thread limit did not apply");
    auto give_back = [&](size_t keep) {
      {
        std::lock_guard<std::mutex> lock(m);
        release = true;
      }
      cv.notify_all();
      for (auto& t : holders) t.join();
      holders.clear();
      (void)keep;
    };
    if (!holders.empty()) {
      // Only the last holder ends: release all, then take all but one again.
      const size_t n = holders.size();
      give_back(0);
      release = false;
      // A joined thread can still count against the limit for a moment, so a refusal is retried.
      for (size_t i = 0, refused = 0; i + 1 < n;) {
        try {
          holders.emplace_back([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return release; });
          });
          ++i;
        } catch (const std::system_error&) {
          require(++refused < 10000, "the threads given back did not come back");
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    std::string what;
    try {
      VectorStoreLoader::load(&store, dir.path.string(), LoadMode::MMap, nullptr, nullptr, nullptr);
    } catch (const LoadFailed& e) {
      what = e.what();
    }
    give_back(0);
    require(what.find("could not start a loader thread: Resource temporarily unavailable") != std::string::npos,
            "message: " + what);
    require(what.find("the store stays open") != std::string::npos, "message: " + what);
    require(!store.is_finalized(), "store finalized");
    // Once threads can start again, the same store loads the directory.
    require(VectorStoreLoader::load(&store, dir.path.string(), LoadMode::MMap, nullptr, nullptr, nullptr), "reload");
    require(store.is_finalized() && store.size() >= 40, "reload size " + std::to_string(store.size()));
  });
}

// An exception on a loader thread (here from the progress callback) ended the
// process; now it stops the load, whose documents so far stay searchable.
TEST(LoadFailures, ExceptionOnALoaderThreadStopsTheLoadAndIsThrown) {
  TempDir dir;
  constexpr size_t FILES = 2000;
  for (size_t f = 0; f < FILES; ++f) {
    dir.file("f" + std::to_string(f) + ".json", doc_json("d" + std::to_string(f), "common words", "1,0"));
  }
  for (LoadMode mode : MODES) {
    VectorStore store(2);
    std::atomic<int> calls{0};
    auto progress = [&](const LoadProgress& p) {
      if (p.files_done > 0 && calls.fetch_add(1) >= 0) throw std::bad_alloc();
    };
    std::string what;
    stderr_of([&] {
      try {
        VectorStoreLoader::load(&store, dir.path.string(), mode, nullptr, progress, nullptr);
      } catch (const LoadFailed& e) {
        what = e.what();
      }
    });
    EXPECT_NE(what.find("failed: out of memory in "), std::string::npos) << mode_name(mode) << ": " << what;
    EXPECT_NE(what.find("documents added before the failure"), std::string::npos) << what;
    EXPECT_FALSE(store.is_finalized());
    const size_t added = store.size();
    EXPECT_LT(added, FILES) << mode_name(mode);  // the others stopped
    // Every document added is whole and indexed (files read before their turn
    // may have stored none).
    store.finalize();
    const PostingList* common = store.postings("common");
    EXPECT_EQ(common == nullptr ? 0 : common->size(), added);
    for (size_t slot = 0; slot < added; ++slot) EXPECT_EQ(store.get_entry(slot).text, "common words");
  }
}

// A file read out of turn whose slots were claimed while its thread, seeing
// them unclaimed, had not yet looked at the stop flag, was dropped once that
// flag was set: a slot counted but never filled. The pause widens that window.
TEST(LoadFailures, AFileWhoseSlotsAreClaimedAsTheLoadStopsIsStored) {
  TempDir dir;
  constexpr size_t FILES = 300;
  for (size_t f = 0; f < FILES; ++f) {
    dir.file("f" + std::to_string(f) + ".json", doc_json("d" + std::to_string(f), "common words", "1,0"));
  }
  test_hooks::delay_turn_check(std::chrono::microseconds(500));
  size_t stopped = 0;
  for (LoadMode mode : MODES) {
    for (size_t stop_at : {1, 20, 60}) {
      VectorStore store(2);
      auto progress = [&](const LoadProgress& p) {
        if (p.files_done >= stop_at) throw std::runtime_error("stopped");
      };
      // Progress comes at most every 20 ms, so a later stop may come too late.
      stderr_of([&] {
        try {
          VectorStoreLoader::load(&store, dir.path.string(), mode, nullptr, progress, nullptr);
        } catch (const LoadFailed&) {
          ++stopped;
        } catch (const std::runtime_error&) {
          // From the last report, on this thread, of a load that ended.
        }
      });
      const size_t added = store.size();
      store.finalize();
      const PostingList* common = store.postings("common");
      EXPECT_EQ(common == nullptr ? 0 : common->size(), added) << mode_name(mode) << " stop at " << stop_at;
      for (size_t slot = 0; slot < added; ++slot) {
        EXPECT_EQ(store.get_entry(slot).text, "common words") << mode_name(mode) << " slot " << slot;
      }
    }
  }
  test_hooks::delay_turn_check(std::chrono::microseconds(0));
  EXPECT_GE(stopped, 3u);  // at least those stopped by the first report
}

INSTANTIATE_TEST_SUITE_P(Modes, LoadReportModes, testing::ValuesIn(MODES),
                         [](const testing::TestParamInfo<LoadMode>& info) { return mode_name(info.param); });
