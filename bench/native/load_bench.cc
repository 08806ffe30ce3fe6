// Wall clock and CPU time of loading one directory, as loadDir does it:
//   load_bench DIR [--no-embedding-text] [--threads N]
// Prints one JSON line: milliseconds, GB/s of the files' bytes, user and
// system CPU milliseconds, the machine's steal share meanwhile.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ingest/loader.h"
#include "store/vector_store.h"

using namespace hybridstore;

namespace {

double cpu_ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// The steal and total jiffies of every CPU, from /proc/stat's first line.
void steal_and_total(unsigned long long& steal, unsigned long long& total) {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  steal = total = 0;
  for (int i = 0; i < 10; ++i) {
    unsigned long long v = 0;
    in >> v;
    total += v;
    if (i == 7) steal = v;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: load_bench DIR [--no-embedding-text] [--threads N]\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool embedding_text = true;
  unsigned threads = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-embedding-text") == 0) embedding_text = false;
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = static_cast<unsigned>(std::atoi(argv[++i]));
  }
  size_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  unsigned long long steal0, total0, steal1, total1;
  steal_and_total(steal0, total0);
  rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  const auto start = std::chrono::steady_clock::now();
  VectorStore store(384, VectorStore::MAX_DOCUMENTS, threads, VectorScan::FLOAT32, embedding_text);
  store.set_log(false);
  LoadReport report;
  std::string error;
  if (!VectorStoreLoader::load(&store, dir, LoadMode::Adaptive, &report, nullptr, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &r1);
  steal_and_total(steal1, total1);
  std::printf("{\"ms\":%.1f,\"gbs\":%.3f,\"documents\":%zu,\"user_ms\":%.0f,\"sys_ms\":%.0f,\"steal_pct\":%.1f,"
              "\"minflt\":%ld}\n",
              ms, bytes / ms / 1e6, store.size(), cpu_ms(r1.ru_utime) - cpu_ms(r0.ru_utime),
              cpu_ms(r1.ru_stime) - cpu_ms(r0.ru_stime), 100.0 * (steal1 - steal0) / std::max(1ull, total1 - total0),
              r1.ru_minflt - r0.ru_minflt);
  return 0;
}
