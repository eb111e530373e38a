// vellamesh-key backup NODE_DIR DEST: a consistent, checked copy of a
// node's database, made while the network service goes on using it.
#pragma once

#include <filesystem>

namespace vellamesh::key_tool::backup_command {

// Writes the backup of NODE_DIR/vellamesh.db to `destination` (see
// backup::write_backup) and prints "backup <path>, public key <fingerprint>"
// on standard output. Throws common::Error, with nothing written, when the
// folder holds no node's database or the destination is refused.
void run(const std::filesystem::path& node_dir, const std::filesystem::path& destination);

}  // namespace vellamesh::key_tool::backup_command
