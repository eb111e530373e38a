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

std::string kind_of(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_type link = fs::symlink_status(path, ec).type();
  const fs::file_type target = fs::status(path, ec).type();
  if (link == fs::file_type::not_found) return "nothing";
  if (link == fs::file_type::symlink && target == fs::file_type::not_found)
    return "a symbolic link to a missing file";
  switch (target) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    case fs::file_type::regular: return "a regular file";
    default: return "not a regular file";
  }
}

}  // namespace vellamesh::paths
