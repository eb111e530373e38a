// The names of a node's files in its folder, and the failure of a folder
// that holds no node's database: one owner each, so that the library, the
// tool and the key tool name the same files.
#pragma once

#include <filesystem>
#include <string_view>

#include "vellamesh/common/error.h"
#include "common/paths.h"

namespace vellamesh::node_names {

inline constexpr std::string_view kDatabaseFileName = "vellamesh.db";
inline constexpr std::string_view kConfigFileName = "config.json";
// The folder of the node's data files, which the tool reads as ./data/.
inline constexpr std::string_view kDataFolderName = "data/";

// The error of a call that finds no database file at `database`.
inline common::Error no_node_database(const std::filesystem::path& database) {
  return common::Error("no node's database at " + paths::shown(database),
                       common::ErrorCode::not_found);
}

}  // namespace vellamesh::node_names
