#include "key_tool/node_dir.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "vellamesh/common/error.h"
#include "common/paths.h"

namespace vellamesh::key_tool::node_dir {
namespace {

namespace fs = std::filesystem;

// The errno with which entering `folder` would fail, or 0.
int entry_error(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace

std::optional<std::string> not_a_folder(const fs::path& node_dir) {
  std::error_code ec;
  if (fs::is_directory(node_dir, ec)) return std::nullopt;
  return paths::shown(node_dir) + " is not a folder";
}

node_folder::resolved require(const fs::path& node_dir, std::string_view consequence) {
  if (auto problem = not_a_folder(node_dir))
    throw common::Error(*problem + std::string(consequence), common::ErrorCode::not_found);
  return node_folder::resolve(node_dir);
}

node_folder::resolved entered(const fs::path& node_dir) {
  require(node_dir, "; nothing was changed");
  std::error_code ec;
  const fs::path real = fs::canonical(node_dir, ec);
  const int err = ec ? ec.value() : entry_error(real);
  if (err != 0)
    throw common::Error("cannot enter " + paths::shown(node_dir) + ": " + common::errno_text(err),
                        common::code_of_errno(err));
  return node_folder::resolve(real);
}

}  // namespace vellamesh::key_tool::node_dir
