// vellamesh-key pairs NODE_DIR: the key pairs set aside in a node folder
// (secret_key.<time>), so that an earlier identity can be picked by name
// for vellamesh-key restore.
#pragma once

#include <filesystem>

namespace vellamesh::key_tool::pairs_command {

// Prints one line per set-aside secret_key on standard output, oldest first
// (by the time in its name, then its attempt number): its file name, the
// time it was set aside (UTC, as 2025-03-14T09:15:02Z) and the fingerprint
// of its public half, followed by "current" when it is the pair the node's
// database holds. A file that holds no private key is named in a note on
// standard error instead. Returns whether every file held one. Changes
// nothing.
bool run(const std::filesystem::path& node_dir);

}  // namespace vellamesh::key_tool::pairs_command
