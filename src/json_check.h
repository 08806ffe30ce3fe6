// Strict JSON checks for values that on-demand parsing skips without looking
// inside: a skipped member is only counted through its brackets, so "tru",
// "01" or a trailing comma would pass unnoticed.
#pragma once

#include "simdjson.h"

namespace hybridstore {

// Checks every member of a document's metadata object against the JSON
// grammar, except its first "embedding" member, which ingestion has read as
// numbers already. Leaves the object rewound. The error names the first fault.
simdjson::error_code check_metadata(simdjson::ondemand::object& metadata);

}  // namespace hybridstore
