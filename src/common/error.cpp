#include "common/error.h"

#include <cstdlib>
#include <cstring>

#include "common/console.h"

namespace common {

void fatal(std::string_view line, int status) {
  console::print(line);
  std::exit(status);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace common
