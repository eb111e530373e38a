// A node folder's files as node::open finds them, for the library's own
// programs that work on a folder before it is a node (vellamesh-key
// restores into an empty folder, checks a folder without a database): one
// resolution, whichever way the folder is reached.
#pragma once

#include <filesystem>

#include "store/source.h"

namespace vellamesh::node_folder {

struct resolved {
  // The folder, absolute and lexically normal.
  std::filesystem::path folder;
  // Its database and configuration file, both absolute; no kept
  // connections (a connection of its own for each use).
  database_connection::source source;
};

// `folder` taken against the working directory of the moment, so that a
// later change of it moves nothing; `config_file` as node_options takes it
// (empty: config.json in the folder; a relative path against the folder).
// Looks at no file.
resolved resolve(const std::filesystem::path& folder,
                 const std::filesystem::path& config_file = {});

}  // namespace vellamesh::node_folder
