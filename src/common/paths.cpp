#include "common/paths.h"

#include "vellamesh/common/note.h"

namespace vellamesh::paths {

std::filesystem::path absolute(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path made = std::filesystem::absolute(path, ec);
  return ec ? path : made.lexically_normal();
}

std::string shown(const std::filesystem::path& path) {
  return note::printable(paths::absolute(path).string());
}

}  // namespace vellamesh::paths
