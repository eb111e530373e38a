#include "setup/config_file.h"

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/setup/address.h"
#include "common/small_file.h"
#include "common/paths.h"

namespace vellamesh::config_file {
namespace fs = std::filesystem;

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
    return paths::shown(path) + " is " + paths::kind_of(path) +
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
