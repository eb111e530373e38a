#include "vellamesh/common/console.h"

#include <atomic>
#include <cerrno>
#include <iostream>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "common/sink.h"

namespace vellamesh::console {
namespace {

std::atomic<int>& first_failure() {
  static std::atomic<int> err{0};
  return err;
}

sink::slot& line_sink() {
  static sink::slot slot;
  return slot;
}

}  // namespace

void set_sink(std::function<void(std::string_view)> sink) { line_sink().set(std::move(sink)); }

void write_line(std::string_view line) {
  if (const auto sink = line_sink().get()) return (*sink)(line);
  std::string text(line);
  text += '\n';
  errno = 0;
  std::cout << text << std::flush;
  if (std::cout) return;
  // The stream keeps no reason; errno is the failed write's.
  record_output_failure(errno != 0 ? errno : EIO);
  // Later lines are tried again; a device that was full may take them.
  std::cout.clear();
}

void record_output_failure(int err) {
  int none = 0;
  first_failure().compare_exchange_strong(none, err);
}

int output_failure() { return first_failure().load(); }

bool report_output_failure() {
  const int err = output_failure();
  if (err == 0) return false;
  note::print("error: cannot write to standard output: " + common::errno_text(err));
  return true;
}

}  // namespace vellamesh::console
