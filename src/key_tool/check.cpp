#include "key_tool/check.h"

#include "common/directory_lock.h"
#include "common/paths.h"
#include "store/node_check.h"
#include "store/node_names.h"
#include "store/source.h"

namespace vellamesh::key_tool::check {

std::vector<std::string> problems(const std::filesystem::path& node_dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(node_dir, ec))
    return {paths::shown(node_dir) + " is not a folder"};
  const std::filesystem::path folder = paths::absolute(node_dir);
  const directory_lock::directory_locks locks({folder});
  // The node's own check, on the folder named: the library's, which
  // node::check runs too.
  const database_connection::source node{folder / node_names::kDatabaseFileName,
                                         folder / node_names::kConfigFileName, nullptr};
  return node_check::problems(node, folder);
}

}  // namespace vellamesh::key_tool::check
