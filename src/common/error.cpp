#include "vellamesh/common/error.h"

#include <cstdlib>
#include <cstring>

#include "vellamesh/common/console.h"

namespace vellamesh::common {

void fatal(std::string_view line, int status) {
  console::print(line);
  std::exit(status);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace vellamesh::common
