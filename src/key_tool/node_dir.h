// NODE_DIR as every vellamesh-key command takes it: a folder named on the
// command line (relative to the working directory), resolved once as
// node::open resolves it. No command enters it: the working directory
// stays the operator's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "node_folder.h"

namespace vellamesh::key_tool::node_dir {

// "<folder> is not a folder" when `node_dir` names none (nor a link to one).
std::optional<std::string> not_a_folder(const std::filesystem::path& node_dir);

// The folder, resolved. Throws common::Error (not_found) with not_a_folder's
// text followed by `consequence` ("; nothing was written", say) when it is
// none.
node_folder::resolved require(const std::filesystem::path& node_dir,
                              std::string_view consequence = "");

// The folder a restore writes, as entering it would find it: its links
// resolved, so that the notes name the folder the files are in. Throws
// common::Error, with nothing changed, when it is no folder or this user
// cannot enter it.
node_folder::resolved entered(const std::filesystem::path& node_dir);

}  // namespace vellamesh::key_tool::node_dir
