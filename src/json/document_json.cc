/*
 * Writes a document as JSON text from its id, text, embedding and remaining metadata. The overload
 * taking floats first builds the metadata object with append_metadata_json, then passes it to the
 * other overload, which escapes the strings and wraps everything. Numbers go through append_float
 * so that they survive being parsed again.
 */
#include "json/document_json.h"

#include <charconv>
#include <cmath>

namespace hybridstore {

void append_json_string(std::string& out, std::string_view s) {
  static const char HEX[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xED && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
      // A lone surrogate, kept as WTF-8, which JSON holds only as an escape.
      const unsigned unit = 0xD000u | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(unit >> shift) & 15]);
      i += 2;
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void append_float(std::string& out, float v) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  // The shortest float decimal can sit next to a midpoint that the detour
  // through a double rounds the other way; the double's own shortest form
  // reads back to that double, which is v.
  double back = 0;
  std::from_chars(buffer, r.ptr, back);
  // Repeats the parser's own route, decimal to double to float, and falls back only if v does not
  // come back.
  if (static_cast<float>(back) != v) {
    r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(v));
  }
  out.append(buffer, static_cast<size_t>(r.ptr - buffer));
}

std::string compose_document_json(std::string_view id, std::string_view text, const std::vector<float>& embedding,
                                  std::string_view others) {
  std::string metadata;
  metadata.reserve(16 + embedding.size() * 12 + others.size());
  append_metadata_json(metadata, embedding, others);
  return compose_document_json(id, text, metadata);
}

// Inserts metadata_json unescaped, so it must already be a complete JSON value.
std::string compose_document_json(std::string_view id, std::string_view text, std::string_view metadata_json) {
  std::string json;
  json.reserve(48 + id.size() + text.size() + metadata_json.size());
  json += "{\"id\":\"";
  append_json_string(json, id);
  json += "\",\"text\":\"";
  append_json_string(json, text);
  json += "\",\"metadata\":";
  json += metadata_json;
  json += "}";
  return json;
}

void append_metadata_json(std::string& out, const std::vector<float>& embedding, std::string_view others) {
  out += "{\"embedding\":[";
  for (size_t i = 0; i < embedding.size(); ++i) {
    if (i != 0) out.push_back(',');
    if (std::isfinite(embedding[i]))
      append_float(out, embedding[i]);
    else
      out += "null";
  }
  out += "]";
  // The comma depends on others being present: values 0.5 and 1 with "k":1 give
  // {"embedding":[0.5,1],"k":1}.
  if (!others.empty()) {
    out.push_back(',');
    out.append(others.data(), others.size());
  }
  out += "}";
}

}  // namespace hybridstore
