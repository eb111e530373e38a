#include "vellamesh/common/error.h"

#include <cstdlib>
#include <cstring>

#include "vellamesh/common/console.h"

namespace vellamesh::common {

void fatal(std::string_view line, int status) {
  console::print(line);
  // The status tells a failure already; the operator learns why the line
  // is missing.
  console::report_output_failure();
  std::exit(status);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace vellamesh::common
