// Files as tests read and write them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vellamesh::test_support {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);

// The permission bits of the entry itself (a link is not followed); a test
// failure when there is none.
mode_t mode_of(const std::filesystem::path& path);

// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace vellamesh::test_support
