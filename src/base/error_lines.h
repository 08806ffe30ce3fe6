// Lines for the standard error stream. Each line is written whole, also when
// the stream is non-blocking and its reader slow, and a load can collect the
// lines written on its threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hybridstore {

// Receives the lines written on the threads it is installed on, in the order
// they reach the stream. collect is called under the writer's lock.
class LineCollector {
public:
  virtual ~LineCollector() = default;
  // path: the file the line concerns, "" if none; line: without its "\n".
  virtual void collect(std::string_view path, std::string_view line) = 0;
};

// Installs a collector for the lines written on this thread, and the file that
// this thread's lines concern until set_path changes it, for its lifetime.
// With write false, the lines are collected but not written.
class CollectLines {
public:
  explicit CollectLines(LineCollector* collector, bool write = true);
  ~CollectLines();
  CollectLines(const CollectLines&) = delete;
  CollectLines& operator=(const CollectLines&) = delete;
  void set_path(std::string_view path);

private:
  LineCollector* previous_collector_;
  std::string_view previous_path_;
  bool previous_write_;
};

// Whether the lines of this thread reach the standard error stream, for its
// lifetime (a collector installed still receives them).
class WriteLines {
public:
  explicit WriteLines(bool write);
  ~WriteLines();
  WriteLines(const WriteLines&) = delete;
  WriteLines& operator=(const WriteLines&) = delete;

private:
  bool previous_write_;
};

// Holds the lines written on this thread, for its lifetime, rather than
// writing or collecting them: a caller that reports a refusal as one line of
// its own takes the reason from them.
class HoldLines {
public:
  HoldLines();
  ~HoldLines();
  HoldLines(const HoldLines&) = delete;
  HoldLines& operator=(const HoldLines&) = delete;
  // The lines held since the last take, joined by "; "; empty if none.
  std::string take();
  void hold(std::string_view line);

private:
  std::string held_;
  HoldLines* previous_;
};

// Writes line and a line feed to the standard error stream in one piece and
// hands it to this thread's collector, if any, with this thread's path.
void error_line(std::string_view line);
// As error_line, with the path given.
void error_line_for(std::string_view path, std::string_view line);
// printf-style forms of the two; the format has no trailing "\n".
void error_linef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error_linef_for(std::string_view path, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A line that tells rather than reports a problem: written as error_line is,
// never collected.
void note_linef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes all size bytes to fd, waiting for it to become writable when it is
// non-blocking and full. False on any other error (the rest is then lost).
bool write_all(int fd, const char* data, size_t size);

}  // namespace hybridstore
