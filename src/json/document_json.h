// The JSON text that addDocument hands to the parser, so that documents from
// JavaScript take the same path into the store as documents from files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hybridstore {

// {"id":"<id>","text":"<text>","metadata":{"embedding":[<values>]<,others>}}
// where others is the rest of the metadata as JSON members, or empty. Each
// value is written by append_float; a value that is not finite is written as
// null, which the store refuses as a wrong type.
std::string compose_document_json(std::string_view id, std::string_view text, const std::vector<float>& embedding,
                                  std::string_view others);
// The same document around metadata that append_metadata_json wrote.
std::string compose_document_json(std::string_view id, std::string_view text, std::string_view metadata_json);

// The metadata object of that document: what the store keeps as its
// metadata_json once the document is parsed.
void append_metadata_json(std::string& out, const std::vector<float>& embedding, std::string_view others);

// Appends s with '"', '\\' and control bytes escaped, and the lone surrogates
// of WTF-8 as \u escapes; the rest copied as is.
void append_json_string(std::string& out, std::string_view s);

// Appends the shortest decimal that the parser, which reads a double and
// narrows it, turns back into exactly v. v must be finite.
void append_float(std::string& out, float v);

}  // namespace hybridstore
