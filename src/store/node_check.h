// What stands between a node folder and a node that runs as its operator
// expects: the check that vellamesh-key check prints and node::check
// returns, one text per problem.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/source.h"

namespace vellamesh::node_check {

// No result when the file at the source's database path is missing or
// holds the node's tables; otherwise the problem: "<path> is not a node's
// database (...)" with what it lacks and what to do. Reads the file, never
// changes it.
std::optional<std::string> foreign_database_problem(const database_connection::source& src);

// The problems of the node: a database that is missing, is not a node's or
// fails the engine's integrity check; no usable key pair in it; key files
// in `key_folder` that are not that pair; key material others can read.
// Changes nothing.
std::vector<std::string> problems(const database_connection::source& src,
                                  const std::filesystem::path& key_folder);

}  // namespace vellamesh::node_check
