/*
 * Turns the bytes of a file into staged documents and later moves them into the store. Each JSON
 * value is first checked on its own, then objects are parsed and staged together with their place
 * in the file, while whatever cannot be used becomes an error line naming the path. Whole JSON
 * files and JSON Lines take separate routes that meet in add_object. Staging comes first, the
 * caller then claims slots, and store_file_stage writes the documents that got one and reports the
 * others.
 */
#include "ingest/file_documents.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/error_lines.h"
#include "json/json_check.h"

namespace hybridstore {

namespace {

// Documents a parser thread stores before it merges their index entries.
constexpr size_t BATCH_DOCUMENTS = 4096;

// The size test comes first because a longer suffix would make the subtraction wrap around.
bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "a number", "true", ...: what a valid value that is not an object is.
const char* kind_of(char first) {
  // Meant for the first byte of a value that passed its check and is not an object, which is why
  // the remaining case can only be a number.
  switch (first) {
  case '"': return "a string";
  case '[': return "an array";
  case 't': return "true";
  case 'f': return "false";
  case 'n': return "null";
  default: return "a number";
  }
}

const char* documents_word(size_t n) { return n == 1 ? "document" : "documents"; }

// " [3]" or " (line 5)": where a document stood in its file, as a line names it.
std::string place_text(FileStage::Shape shape, size_t place) {
  switch (shape) {
  case FileStage::Shape::Array: return " [" + std::to_string(place) + "]";
  case FileStage::Shape::Lines: return " (line " + std::to_string(place) + ")";
  default: return "";
  }
}

void refusal_line(const std::string& path, FileStage::Shape shape, size_t place, const std::string& reason) {
  error_linef_for(path, "Error adding document from %s%s: %s", path.c_str(), place_text(shape, place).c_str(),
                  reason.c_str());
}

std::string invalid_json(simdjson::error_code e) { return std::string("Invalid JSON: ") + simdjson::error_message(e); }

// Lives for one read call over one file or one piece of it. It keeps references to the path,
// parser, batch and stage, so these must outlive it.
class FileDocuments {
public:
  FileDocuments(VectorStore* store, simdjson::ondemand::parser& parser, IndexBatch& batch, const std::string& path,
                const char* data, size_t length, FileStage& stage)
      : store_(store), parser_(parser), batch_(batch), path_(path), text_(data, length), stage_(stage) {}

  void read_json() {
    size_t i = skip_space(byte_order_mark(), text_.size());
    if (i >= text_.size()) return parse_error(simdjson::EMPTY);
    // The whole text is validated at once, so a single bad byte refuses the entire file, whereas
    // read_lines loses only the line that holds it. Offsets still count from the file's first
    // byte, byte-order mark included.
    if (!simdjson::validate_utf8(text_.data(), text_.size())) return parse_error(simdjson::UTF8_ERROR);
    if (text_[i] == '[') {
      stage_.shape = FileStage::Shape::Array;
      read_array(i);
    } else {
      stage_.shape = FileStage::Shape::One;
      read_single(i);
    }
  }

  size_t read_lines(size_t first_line) {
    stage_.shape = FileStage::Shape::Lines;
    size_t line = first_line - 1;
    for (size_t i = first_line == 1 ? byte_order_mark() : 0; i < text_.size();) {
      ++line;
      const void* feed = std::memchr(text_.data() + i, '\n', text_.size() - i);
      const size_t end =
          feed != nullptr ? static_cast<size_t>(static_cast<const char*>(feed) - text_.data()) : text_.size();
      read_line(i, end, line);
      i = end + 1;
    }
    return line + 1;
  }

private:
  size_t byte_order_mark() const {
    return text_.size() >= 3 && std::memcmp(text_.data(), "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  }

  size_t skip_space(size_t i, size_t end) const {
    while (i < end && is_json_space(text_[i])) ++i;
    return i;
  }

  void parse_error(simdjson::error_code e) {
    error_linef_for(path_, "Error parsing %s: %s", path_.c_str(), simdjson::error_message(e));
  }

  void read_single(size_t i) {
    const JsonCheck check = check_json_value(text_, i);
    if (check.error) {
      // A closed object with a fault inside is a refused document; anything
      // else is a file that is not JSON.
      size_t end = 0;
      if (text_[i] == '{' && skip_json_value(text_, i, end) && skip_space(end, text_.size()) == text_.size())
        return refused(0, invalid_json(check.error));
      return parse_error(check.error);
    }
    // Two objects in a row, as in "{} {}", add nothing, not even the first.
    if (skip_space(check.end, text_.size()) != text_.size()) return parse_error(simdjson::TRAILING_CONTENT);
    if (text_[i] != '{') return parse_error(simdjson::INCORRECT_TYPE);
    add_object(i, check, 0);
  }

  // Elements are staged as they are met, so a fault that stops the array later leaves the earlier
  // documents in place.
  void read_array(size_t open) {
    // An array whose last byte is not its closing bracket is a file cut
    // short: nothing of it is added.
    size_t last = text_.size();
    while (last > open && is_json_space(text_[last - 1])) --last;
    if (text_[last - 1] != ']' || last - 1 == open) {
      if (ends_in_string(open)) return parse_error(simdjson::UNCLOSED_STRING);
      error_linef_for(path_, "Error getting array from %s: %s", path_.c_str(),
                      simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT));
      return;
    }
    size_t i = skip_space(open + 1, text_.size());
    size_t index = 0;
    // The closing bracket found above lies at or after i, so there is a byte to look at here.
    if (text_[i] == ']') {
      ++i;
    } else {
      for (;; ++index) {
        i = skip_space(i, text_.size());
        if (i >= text_.size()) return stop(simdjson::INCOMPLETE_ARRAY_OR_OBJECT, index, i);
        const char first = text_[i];
        // A value is due here, so an empty element or a trailing comma stops the array: "[{},]"
        // stops at element 1, byte 4.
        if (first == ',' || first == ']') return stop(simdjson::TAPE_ERROR, index, i);
        const JsonCheck check = check_json_value(text_, i);
        size_t end = check.end;
        if (check.error) {
          // Reading can go on past a faulty element only if its end can be found; end is then set
          // from the skip, and the fault costs this element alone.
          if (!skip_json_value(text_, i, end)) return stop(check.error, index, i);
          if (first == '{') {
            refused(index, invalid_json(check.error));
          } else {
            error_linef_for(path_, "Error parsing %s: element %zu (byte %zu): %s; skipped", path_.c_str(), index, i,
                            simdjson::error_message(check.error));
          }
        } else if (first == '{') {
          add_object(i, check, index);
        } else {
          error_linef_for(path_, "Error in %s: element %zu (byte %zu) is %s, not a document object; skipped",
                          path_.c_str(), index, i, kind_of(first));
        }
        i = skip_space(end, text_.size());
        if (i >= text_.size()) return stop(simdjson::INCOMPLETE_ARRAY_OR_OBJECT, index + 1, i);
        if (text_[i] == ']') {
          ++i;
          break;
        }
        // Without a comma the position of the next element is uncertain: "[{} {}]" stops at
        // element 1, byte 4.
        if (text_[i] != ',') return stop(simdjson::TAPE_ERROR, index + 1, i);
        ++i;
      }
    }
    i = skip_space(i, text_.size());
    // Documents already staged from the array stay; only the rest is reported. In "[{}] []" that
    // is byte 5.
    if (i < text_.size()) {
      error_linef_for(path_, "Error parsing %s: %s (after the array, at byte %zu; %zu %s loaded)", path_.c_str(),
                      simdjson::error_message(simdjson::TRAILING_CONTENT), i, added_, documents_word(added_));
    }
  }

  // Follows quotes from the opening bracket on; a backslash inside a string skips the next byte,
  // so an escaped quote does not close it.
  bool ends_in_string(size_t from) const {
    bool in_string = false;
    for (size_t i = from; i < text_.size(); ++i) {
      if (in_string && text_[i] == '\\')
        ++i;
      else if (text_[i] == '"')
        in_string = !in_string;
    }
    return in_string;
  }

  // The array cannot be read on from element `index` at byte `at`.
  void stop(simdjson::error_code e, size_t index, size_t at) {
    error_linef_for(path_, "Error parsing %s: %s (the array stops at element %zu, byte %zu; %zu %s before it loaded)",
                    path_.c_str(), simdjson::error_message(e), index, at, added_, documents_word(added_));
  }

  void read_line(size_t begin, size_t end, size_t line) {
    const size_t i = skip_space(begin, end);
    if (i == end) return;  // blank
    if (!simdjson::validate_utf8(text_.data() + i, end - i)) return line_error(simdjson::UTF8_ERROR, line);
    // The line alone: a value may not run on into the next one.
    const std::string_view upto = text_.substr(0, end);
    const JsonCheck check = check_json_value(upto, i);
    if (check.error) {
      size_t value_end = 0;
      if (text_[i] == '{' && skip_json_value(upto, i, value_end) && skip_space(value_end, end) == end)
        return refused(line, invalid_json(check.error));
      return line_error(check.error, line);
    }
    // A second value on the line refuses the whole line, including a first object that was valid
    // by itself.
    if (skip_space(check.end, end) != end) return line_error(simdjson::TRAILING_CONTENT, line);
    if (text_[i] != '{') {
      error_linef_for(path_, "Error in %s (line %zu): %s, not a document object; skipped", path_.c_str(), line,
                      kind_of(text_[i]));
      return;
    }
    add_object(i, check, line);
  }

  void line_error(simdjson::error_code e, size_t line) {
    error_linef_for(path_, "Error parsing %s (line %zu): %s", path_.c_str(), line, simdjson::error_message(e));
  }

  // The object checked at text_[begin], staged; place is its element index
  // or its line (0 for a file of one document).
  void add_object(size_t begin, const JsonCheck& check, size_t place) {
    ErrorCode code = SUCCESS;
    simdjson::error_code e = simdjson::SUCCESS;
    std::string reason;
    {
      // What ingestion writes about a refused document goes into its one line.
      HoldLines held;
      code = refuse_unchecked(check);
      if (code == SUCCESS) {
        simdjson::ondemand::document doc;
        simdjson::ondemand::object object;
        // The last argument is the room readable from begin: the rest of the text plus the padding
        // the caller provides after it. A 1000-byte text with begin at 100 gives 900 plus the
        // padding.
        e = parser_.iterate(text_.data() + begin, check.end - begin, text_.size() + simdjson::SIMDJSON_PADDING - begin)
                .get(doc);
        if (!e) e = doc.get_object().get(object);
        code = e ? to_error_code(e) : store_->stage_checked_document(object, batch_, check.spellings, stage_.documents);
      }
      // Taken while held still exists; reason is declared outside the block to outlive it.
      if (code != SUCCESS) reason = held.take();
    }
    if (code == SUCCESS) {
      // places must gain one entry per staged document, in the same order, because
      // store_file_stage looks up a document's place by its index.
      stage_.places.push_back(place);
      ++added_;
      // Comes after both lists are updated, so flush sees them in step. The 4096th document
      // triggers it; if flush leaves the stage uncleared, it is called again after each further
      // document. An empty function means everything stays staged.
      if (stage_.flush && stage_.places.size() >= FileStage::FLUSH_DOCUMENTS) stage_.flush(stage_);
      return;
    }
    // What ingestion wrote takes precedence; the text for the code is used only when nothing was
    // written.
    if (reason.empty()) reason = e == simdjson::CAPACITY ? simdjson::error_message(e) : refusal_text(code);
    refused(place, reason);
  }

  void refused(size_t place, const std::string& reason) { refusal_line(path_, stage_.shape, place, reason); }

  VectorStore* store_;
  simdjson::ondemand::parser& parser_;
  IndexBatch& batch_;
  const std::string& path_;
  std::string_view text_;
  FileStage& stage_;
  // Counted apart from the stage, since a flush may empty places while the array messages need the
  // total so far.
  size_t added_ = 0;
};

}  // namespace

bool is_document_file(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return false;  // ".json" alone has no extension
  return has_suffix(name, ".json") || has_suffix(name, ".jsonl") || has_suffix(name, ".ndjson");
}

// Looks only at the ending, so a full path works as well as a bare name.
bool is_lines_file(std::string_view name) { return has_suffix(name, ".jsonl") || has_suffix(name, ".ndjson"); }

void read_file_documents(VectorStore* store, simdjson::ondemand::parser& parser, IndexBatch& batch,
                         const std::string& path, const char* data, size_t length, FileStage& stage) {
  FileDocuments file(store, parser, batch, path, data, length, stage);
  if (is_lines_file(path))
    file.read_lines(1);
  else
    file.read_json();
}

size_t read_document_lines(VectorStore* store, simdjson::ondemand::parser& parser, IndexBatch& batch,
                           const std::string& path, const char* data, size_t length, size_t first_line,
                           FileStage& stage) {
  FileDocuments file(store, parser, batch, path, data, length, stage);
  return file.read_lines(first_line);
}

void store_file_stage(VectorStore* store, const std::string& path, FileStage& stage, size_t first, size_t stored,
                      ErrorCode short_by, IndexBatch& batch) {
  // Stores in ranges of at most 4096: 10000 documents go as 0 to 4096, 4096 to 8192 and 8192 to
  // 10000, each end exclusive.
  for (size_t begin = 0; begin < stored; begin += BATCH_DOCUMENTS) {
    store->store_staged(stage.documents, begin, std::min(stored, begin + BATCH_DOCUMENTS), first, batch);
    // Entries below the threshold remain in batch on return, so the caller has to merge the
    // remainder.
    if (batch.documents() >= BATCH_DOCUMENTS) store->merge_batch(batch);
  }
  const std::string reason = short_by == STORE_CAPACITY_EXCEEDED
                                 ? std::string(error_message(short_by)) + ": the store holds at most " +
                                       std::to_string(store->capacity()) + " documents"
                                 : std::string(refusal_text(short_by));
  // SUCCESS: the load failed before their turn; it says so itself.
  if (short_by != SUCCESS) {
    // Starts at the first document without a slot, and must run before the stage is cleared, since
    // the lines need places.
    for (size_t i = stored; i < stage.documents.size(); ++i) refusal_line(path, stage.shape, stage.places[i], reason);
  }
  stage.clear();
}

}  // namespace hybridstore
