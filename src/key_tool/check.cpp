#include "key_tool/check.h"

#include "common/directory_lock.h"
#include "key_tool/node_dir.h"
#include "store/node_check.h"

namespace vellamesh::key_tool::check {

std::vector<std::string> problems(const std::filesystem::path& node_dir) {
  if (auto problem = node_dir::not_a_folder(node_dir)) return {*problem};
  // The folder as node::open resolves it, though it may hold no node yet: a
  // missing database is one of the problems named.
  const node_folder::resolved node = node_folder::resolve(node_dir);
  const directory_lock::directory_locks locks({node.folder});
  // The library's own check, which node::check runs too.
  return node_check::problems(node.source, node.folder);
}

}  // namespace vellamesh::key_tool::check
