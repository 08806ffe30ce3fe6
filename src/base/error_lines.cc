/*
 * Sends each line to up to three places: a holder, the standard error stream and a collector. The
 * public functions format where needed and end in write_and_collect, which reads thread-local
 * settings to choose among them. The guard classes change those settings and put the old values
 * back when destroyed, so they must be destroyed on the thread that made them, in reverse order.
 * One mutex serves all threads for the writing and collecting.
 */
#include "base/error_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace hybridstore {

namespace {

// One writer at a time, so that the pieces of a line written in several calls
// (a full pipe takes part of it) are never interleaved with another line.
std::mutex& writer_mutex() {
  // Built on first use, which C++ makes thread-safe, so a line written during static
  // initialization finds it ready.
  static std::mutex m;
  return m;
}

// In the static TLS block (initial-exec, see CMakeLists.txt): a thread's first
// line allocates nothing for these.
thread_local LineCollector* this_thread_collector = nullptr;
// A view, not a copy: the text given to set_path must outlive its use here.
thread_local std::string_view this_thread_path;
thread_local bool this_thread_writes = true;
thread_local HoldLines* this_thread_hold = nullptr;

// A holder comes before everything else, so a held line reaches neither stream nor collector. With
// collect false the line passes by both holder and collector.
void write_and_collect(std::string_view path, std::string_view line, bool collect = true) {
  if (collect && this_thread_hold != nullptr) {
    this_thread_hold->hold(line);
    return;
  }
  if (!this_thread_writes && (!collect || this_thread_collector == nullptr)) return;
  // The line and its feed in one write where it fits, as one line.
  char small[1024];
  std::string large;
  const char* data;
  // Strictly less, to leave room for the feed: 1023 bytes fill the buffer exactly, 1024 go to the
  // heap.
  if (line.size() < sizeof small) {
    line.copy(small, line.size());
    small[line.size()] = '\n';
    data = small;
  } else {
    large.reserve(line.size() + 1);
    large.append(line).push_back('\n');
    data = large.data();
  }
  // Covers both steps, so collectors see lines in stream order. The mutex is not recursive:
  // collect must not itself write a line.
  std::lock_guard<std::mutex> lock(writer_mutex());
  if (this_thread_writes) write_all(STDERR_FILENO, data, line.size() + 1);
  if (collect && this_thread_collector != nullptr) this_thread_collector->collect(path, line);
}

void vformat_and_write(std::string_view path, const char* format, va_list args, bool collect = true) {
  char small[1024];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first try works on a copy and args stays fresh
  // for the second.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    write_and_collect(path, std::string_view(small, static_cast<size_t>(n)), collect);
    return;
  }
  // n leaves out the terminating NUL that vsnprintf writes, hence one byte more here and the
  // pop_back after.
  std::string large(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(large.data(), large.size(), format, args);
  large.pop_back();
  write_and_collect(path, large, collect);
}

}  // namespace

CollectLines::CollectLines(LineCollector* collector, bool write)
    : previous_collector_(this_thread_collector), previous_path_(this_thread_path),
      previous_write_(this_thread_writes) {
  this_thread_collector = collector;
  // Lines in the new scope do not inherit the outer path.
  this_thread_path = {};
  this_thread_writes = write;
}

CollectLines::~CollectLines() {
  this_thread_collector = previous_collector_;
  this_thread_path = previous_path_;
  this_thread_writes = previous_write_;
}

WriteLines::WriteLines(bool write) : previous_write_(this_thread_writes) { this_thread_writes = write; }

WriteLines::~WriteLines() { this_thread_writes = previous_write_; }

// When nested, the innermost holder gets the lines; they do not pass to the outer one.
HoldLines::HoldLines() : previous_(this_thread_hold) { this_thread_hold = this; }

HoldLines::~HoldLines() { this_thread_hold = previous_; }

void HoldLines::hold(std::string_view line) {
  if (!held_.empty()) held_.append("; ");
  held_.append(line);
}

std::string HoldLines::take() {
  std::string out;
  out.swap(held_);
  return out;
}

// Sets the path of the calling thread, not of this object, so call it on the thread that made the
// guard.
void CollectLines::set_path(std::string_view path) { this_thread_path = path; }

void error_line(std::string_view line) { write_and_collect(this_thread_path, line); }

void error_line_for(std::string_view path, std::string_view line) { write_and_collect(path, line); }

void error_linef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vformat_and_write(this_thread_path, format, args);
  va_end(args);
}

void error_linef_for(std::string_view path, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vformat_and_write(path, format, args);
  va_end(args);
}

void note_linef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vformat_and_write(this_thread_path, format, args, false);
  va_end(args);
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      // A write may take only part: if 4 of 10 bytes go, the loop continues with the other 6.
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // Waits without a time limit. A signal merely leads to another try at writing.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace hybridstore
