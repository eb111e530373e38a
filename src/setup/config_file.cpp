#include "setup/config_file.h"

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/setup/address.h"
#include "common/small_file.h"
#include "common/paths.h"

namespace vellamesh::config_file {
namespace {

namespace fs = std::filesystem;

std::string_view kind_of(const fs::path& path) {
  std::error_code ec;
  const fs::file_status target = fs::status(path, ec);
  if (fs::symlink_status(path, ec).type() == fs::file_type::symlink &&
      target.type() == fs::file_type::not_found)
    return "a symbolic link to a missing file";
  switch (target.type()) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    default: return "not a regular file";
  }
}

}  // namespace

bool name_taken(const fs::path& path) {
  // A name that cannot be looked at (a folder without search permission)
  // counts as taken: writing there would fail or replace what it holds.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

std::optional<std::string> problem(const fs::path& path) {
  if (!name_taken(path)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return paths::shown(path) + " is " + std::string(kind_of(path)) +
           "; it is left as it is, and no default configuration is written";
  try {
    address::parse_local_address(small_file::read(path, "cannot read " + path.filename().string()));
    return std::nullopt;
  } catch (const common::Error& e) {
    return paths::shown(path) + " does not give this node's address (" + note::printable(e.what()) +
           "); it is left as it is: mend it, or move it away to get the default file";
  }
}

}  // namespace vellamesh::config_file
