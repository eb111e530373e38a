// Console lines kept out of benchmark reports and fixture output.
#pragma once

#include <fstream>
#include <iostream>

namespace vellamesh::bench_support {

// Sends console lines to /dev/null while it lives: the lines are still
// formatted and written, as in a real run redirected to a file, but keep
// the report clean.
class quiet_console {
 public:
  quiet_console() : null_("/dev/null"), old_(std::cout.rdbuf(null_.rdbuf())) {}
  quiet_console(const quiet_console&) = delete;
  quiet_console& operator=(const quiet_console&) = delete;
  ~quiet_console() { std::cout.rdbuf(old_); }

 private:
  std::ofstream null_;
  std::streambuf* old_;
};

}  // namespace vellamesh::bench_support
