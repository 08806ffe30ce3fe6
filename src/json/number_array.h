// A flat JSON array of numbers, checked number by number as JSON.parse reads
// them and counted, sixteen bytes at a time where the CPU has SSE2: an
// embedding's text is most of a document's bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace hybridstore {

// Just past the ']' of the array at text[start] when it holds numbers alone
// (with blanks between them), their count in count; npos otherwise.
size_t check_number_array(std::string_view text, size_t start, size_t& count);

// Just past the JSON number at text[i], or npos when none starts there:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
size_t json_number_end(std::string_view text, size_t i);

}  // namespace hybridstore
