// Strict JSON check for the raw text of values that on-demand parsing skips
// without looking inside: a skipped member is only counted through its
// brackets, so "tru", "01" or a trailing comma would pass unnoticed.
#pragma once

#include <string_view>

#include "simdjson.h"

namespace hybridstore {

// Checks a document's raw metadata object against the JSON grammar, without
// recursion (nesting is unlimited). The value of its first "embedding" member,
// which ingestion has read as numbers already, is only skipped. The error
// names the first fault.
simdjson::error_code check_metadata_json(std::string_view metadata_json);

}  // namespace hybridstore
