// Copies of a node's database made while the node runs.
#pragma once

#include <filesystem>

namespace vellamesh::backup {
void write_backup(const std::filesystem::path& database, const std::filesystem::path& destination);
}
