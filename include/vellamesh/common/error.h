// Failure handling shared by every unit.
//
// Two kinds of failure exist. Fatal conditions that the system defines
// (database missing, key pair missing, ...) print their line on standard
// output and end the process at once with their status. Everything else is
// a common::Error (or another std::exception) that travels up to main, which
// reports it on standard error and exits with status 1.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellamesh::common {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Statuses of the fatal conditions.
inline constexpr int kStatusDatabaseExists = -1;
inline constexpr int kStatusDatabaseMissing = -2;
inline constexpr int kStatusDatabaseUnopenable = -3;
inline constexpr int kStatusKeyPairMissing = -7;

// Prints `line` as a console line, then one line on standard error that
// names the condition and `file` (the database) by its absolute path, and
// ends the process with `status`.
[[noreturn]] void fatal(std::string_view line, int status, const std::filesystem::path& file);

// Text of errno `err`, for messages about files.
std::string errno_text(int err);

}  // namespace vellamesh::common
