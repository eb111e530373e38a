#include "key_tool/backup_command.h"

#include "vellamesh/common/console.h"
#include "vellamesh/cryptography/fingerprint.h"
#include "vellamesh/node.h"
#include "common/paths.h"
#include "key_tool/node_dir.h"
#include "store/backup.h"

namespace vellamesh::key_tool::backup_command {

void run(const std::filesystem::path& node_dir, const std::filesystem::path& destination) {
  node_dir::require(node_dir, "; nothing was written");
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
