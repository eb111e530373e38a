// vellamesh-key check NODE_DIR: what stands between a node folder and a
// node that runs as the operator expects, one line per problem.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vellamesh::key_tool::check {

// The problems of the node in `node_dir`: a database that is missing, is
// not a node's or fails the engine's integrity check; no usable key pair in
// it; key files that are not that pair; key material others can read.
// Reads the folder under the tool's lock and changes nothing.
std::vector<std::string> problems(const std::filesystem::path& node_dir);

}  // namespace vellamesh::key_tool::check
