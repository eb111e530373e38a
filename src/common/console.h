// Console lines: the tool's progress and reports on standard output.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace vellamesh::console {

// Writes one line made of `items` joined by single spaces, then flushes, so
// that the order of lines matches the order of events even through a pipe.
// Items are anything std::ostream can print; numbers print in decimal.
template <class... Items>
void print(const Items&... items) {
  std::ostringstream line;
  bool first = true;
  ((line << (first ? "" : " ") << items, first = false), ...);
  line << '\n';
  std::cout << line.str() << std::flush;
}

}  // namespace vellamesh::console
