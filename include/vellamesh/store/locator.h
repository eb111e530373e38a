// Where the node lives: the program directory, which holds the database
// file. By default it is the directory of the running executable, whatever
// the working directory is; a program that serves a node from elsewhere
// points the library at the node's folder with set_program_directory.
#pragma once

#include <filesystem>

namespace vellamesh::locator {

// The program directory: the one last given to set_program_directory, or
// else the directory that holds the running executable (links to the
// executable are followed). Throws common::Error when the executable's
// directory cannot be found.
std::filesystem::path module_path();

// The program directory joined with a relative path.
std::filesystem::path create_path(const std::filesystem::path& local_path);

// Makes every later operation use `directory` as the program directory. A
// relative path is made absolute against the working directory of this
// call, so a later change of working directory does not move the node; an
// empty path returns to the executable's directory. This setting is the
// library's one piece of process-wide state: any thread may change it, and
// an operation already running keeps the directory it started with.
void set_program_directory(const std::filesystem::path& directory);

}  // namespace vellamesh::locator
