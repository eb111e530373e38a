// Paths as the library, the tool and vellamesh-key name them to the
// operator: absolute, escaped as every note escapes them.
#pragma once

#include <filesystem>
#include <string>

namespace vellamesh::paths {

// The absolute, lexically normal form of `path`, made printable.
std::string shown(const std::filesystem::path& path);

// The absolute, lexically normal form of `path`.
std::filesystem::path absolute(const std::filesystem::path& path);

// What is at `path` when it is no regular file, as a message says it: "a
// folder", "a FIFO", "a socket", "a device", "a symbolic link to a missing
// file", or "nothing" when the name is free.
std::string kind_of(const std::filesystem::path& path);

}  // namespace vellamesh::paths
