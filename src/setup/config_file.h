// What the run finds in config.json's place, said on standard error when
// the node cannot use it: the tool never repairs or replaces the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vellamesh::config_file {

// Whether anything has the name `path`: a file, a folder, a FIFO, or a
// symbolic link even when its target is missing (it may point into a disk
// that is not mounted yet). Only a name that is free gets the default file.
bool name_taken(const std::filesystem::path& path);

// The warning, without "warning: ", for what has the name `path`: a thing
// that is not a regular file (left as it is, no default written), or a file
// from which the node's address cannot be read; no result for a usable
// file or a free name.
std::optional<std::string> problem(const std::filesystem::path& path);

}  // namespace vellamesh::config_file
