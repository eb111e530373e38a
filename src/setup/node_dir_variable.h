// VELLAMESH_NODE_DIR: the node folder of an installed tool. When it is set,
// the run keeps the database, the key files and config.json in that folder
// (as scripts/run-node lays them out), whatever the executable's folder and
// the working directory; unset, nothing changes.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellamesh::node_dir_variable {

inline constexpr const char* kName = "VELLAMESH_NODE_DIR";

// The folder the variable names, absolute and lexically normal (a relative
// value is taken from the working directory); no result when it is unset.
// Throws common::Error when it is set to anything but a folder.
std::optional<std::filesystem::path> folder();

// Makes `folder` the run's program directory and working directory. A
// relative key file in `args` stays the operator's, taken from the
// working directory the run started in; returns the arguments so anchored.
// Throws common::Error when the folder cannot be entered.
std::vector<std::string> enter(const std::filesystem::path& folder,
                               std::span<const std::string> args);

}  // namespace vellamesh::node_dir_variable
