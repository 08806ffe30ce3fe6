#include "json/document_json.h"

#include <charconv>
#include <cmath>

namespace hybridstore {

void append_json_string(std::string& out, std::string_view s) {
  static const char HEX[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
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
  if (static_cast<float>(back) != v) {
    r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(v));
  }
  out.append(buffer, static_cast<size_t>(r.ptr - buffer));
}

std::string compose_document_json(std::string_view id, std::string_view text, const std::vector<float>& embedding,
                                  std::string_view others) {
  std::string json;
  json.reserve(48 + id.size() + text.size() + embedding.size() * 12 + others.size());
  json += "{\"id\":\"";
  append_json_string(json, id);
  json += "\",\"text\":\"";
  append_json_string(json, text);
  json += "\",\"metadata\":";
  append_metadata_json(json, embedding, others);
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
  if (!others.empty()) {
    out.push_back(',');
    out.append(others.data(), others.size());
  }
  out += "}";
}

}  // namespace hybridstore
