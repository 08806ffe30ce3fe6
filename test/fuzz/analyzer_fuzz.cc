// The analyzer on arbitrary bytes: no fault, every term non-empty UTF-8, and a
// scratch that has cached words gives the terms a fresh one gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/analyzer.h"
#include "utf8proc.h"

using namespace hybridstore;

namespace {

std::vector<std::string> terms(const Analyzer& analyzer, std::string_view text, AnalyzerScratch& scratch) {
  std::vector<std::string> out;
  // Each view is copied into an owned string, so the list stays usable after the scratch is used
  // again.
  analyzer.for_each_term(text, scratch, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    // The length passed is what remains from i, so a sequence cut off at the end of s gives a
    // negative result instead of a read past it.
    const utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Analyzer english(AnalyzerConfig::english());
  static const Analyzer german([] {
    AnalyzerConfig c;
    c.language = "german";
    c.stop_words = {"der", "Über"};
    return c;
  }());
  // The scratches are static and carry state from one input to the next, so a trap below can
  // depend on inputs run earlier in the process.
  static auto english_scratch = english.new_scratch();
  static auto german_scratch = german.new_scratch();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto [analyzer, reused] :
       {std::pair{&english, english_scratch.get()}, std::pair{&german, german_scratch.get()}}) {
    const std::vector<std::string> cached = terms(*analyzer, text, *reused);
    auto fresh = analyzer->new_scratch();
    if (terms(*analyzer, text, *fresh) != cached) __builtin_trap();
    // Both lists are equal here, so checking one covers both. The empty test is separate because
    // valid_utf8 returns true for an empty string.
    for (const std::string& t : cached)
      if (t.empty() || !valid_utf8(t)) __builtin_trap();
  }
  return 0;
}
