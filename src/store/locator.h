// Where the program lives: the database file sits next to the executable,
// whatever the working directory is.
#pragma once

#include <filesystem>
#include <optional>

namespace vellamesh::locator {

// The directory that holds the running executable.
std::filesystem::path module_path();

// The program directory joined with a relative path.
std::filesystem::path create_path(const std::filesystem::path& local_path);

// Tests run the store in a temporary program directory of their own; with
// no argument the real one is used again.
void override_module_path_for_testing(std::optional<std::filesystem::path> path = std::nullopt);

}  // namespace vellamesh::locator
