#include "key_tool/backup_command.h"

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/fingerprint.h"
#include "vellamesh/node.h"
#include "common/paths.h"
#include "store/backup.h"

namespace vellamesh::key_tool::backup_command {

void run(const std::filesystem::path& node_dir, const std::filesystem::path& destination) {
  std::error_code ec;
  if (!std::filesystem::is_directory(node_dir, ec))
    throw common::Error(paths::shown(node_dir) + " is not a folder; nothing was written",
                        common::ErrorCode::not_found);
  // Through the node's handle, as the network service backs up: the same
  // checks of the folder, the same copy.
  node::open(node_dir).backup(destination);
  // Read back from the file that took the name: what the line names is what
  // a restore will find there.
  const auto pair = backup::read_backup(destination);
  console::print("backup " + paths::shown(destination) + ", public key",
                 fingerprint::of_key_hex(pair.pubkey.value_or("")));
}

}  // namespace vellamesh::key_tool::backup_command
