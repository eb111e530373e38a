// Console lines: the tool's progress and reports on standard output. The
// notes the tool adds for the operator on standard error are in note.h.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace vellamesh::console {

// Sends every console line from now on to `sink` instead of standard
// output: the line as it would be printed, without its line feed. An empty
// function restores standard output. Callable from any thread; a line goes
// to the sink set when it is printed, and the sink may be called from
// several threads at once. Lines given to a sink never count as failed
// output.
void set_sink(std::function<void(std::string_view)> sink);

// Writes `line` and a line feed to standard output and flushes, or hands
// `line` to the sink. A write that fails (a closed pipe, a full device) is
// remembered, not thrown: the run finishes its work and reports the loss at
// its end.
void write_line(std::string_view line);

// The items joined by single spaces; anything std::ostream can print,
// numbers in decimal.
template <class... Items>
std::string join(const Items&... items) {
  std::ostringstream line;
  bool first = true;
  ((line << (first ? "" : " ") << items, first = false), ...);
  return line.str();
}

// One console line made of `items`, flushed at once, so that the order of
// lines matches the order of events even through a pipe.
template <class... Items>
void print(const Items&... items) {
  write_line(join(items...));
}

// Remembers that standard output failed with errno `err`; the first failure
// is kept. For failures found outside write_line (a closed descriptor).
void record_output_failure(int err);

// The errno of the first failed write to standard output, or 0.
int output_failure();

// When a write to standard output failed, writes one error line about it
// on standard error and returns true; otherwise does nothing.
bool report_output_failure();

}  // namespace vellamesh::console
