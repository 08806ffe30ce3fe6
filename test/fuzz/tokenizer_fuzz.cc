// The one-scan tokenizer must give exactly the tokens of the regex rules.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "text/tokenizer.h"

using namespace hybridstore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The regex reference recurses per character: keep inputs short.
  if (size > 256) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  SimpleTokenizer tokenizer;
  const std::vector<std::string> fast = tokenizer.split(text);
  const std::vector<std::string> reference = SimpleTokenizer::split_with_rules(text);
  std::vector<std::string> streamed;
  SimpleTokenizer::for_each_token(text, [&](std::string_view t) { streamed.emplace_back(t); });
  if (fast != reference || streamed != reference) {
    std::fprintf(stderr, "scan gave %zu tokens, rules gave %zu\n", fast.size(), reference.size());
    __builtin_trap();
  }
  return 0;
}
