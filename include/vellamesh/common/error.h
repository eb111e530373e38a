// Failure handling shared by every unit.
//
// Two kinds of failure exist, both exceptions, and the library ends no
// process. Fatal conditions that the system defines (database missing, key
// pair missing, ...) are a FatalCondition, which carries the condition's
// console line and status; the tool's main prints them and exits with the
// status, another program decides for itself. Everything else is a
// common::Error with a code that says what kind of failure it was.
#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellamesh::common {

// What kind of failure an Error is, for a program that reacts to it.
enum class ErrorCode {
  busy,        // a lock was not granted within the wait; trying again may work
  constraint,  // the database refused a row (a unique or not-null column)
  io,          // the system could not read or write a file
  corrupt,     // the database file, or a value in it, is not what it should be
  not_found,   // a file or row the call needs is missing
  bad_key,     // a key that does not parse as the RSA key it should be
  bad_input,   // an argument or input text the call cannot take
  // The node's database is of a later release's format, which this
  // release neither reads nor changes.
  newer_format,
  // The file at a node handle's database path holds another node (another
  // identity, or none) than the one the handle was opened on: a node
  // folder put in its place. No call serves it until the node is opened
  // again.
  other_node,
  other,
};

// The code's name as written above ("busy", "not_found", ...).
std::string_view to_string(ErrorCode code);

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, ErrorCode code = ErrorCode::other, int engine_code = 0)
      : std::runtime_error(what), code_(code), engine_code_(engine_code) {}

  ErrorCode code() const noexcept { return code_; }
  // The database engine's own extended result code (SQLITE_NOTADB,
  // SQLITE_CORRUPT_INDEX, ...) when the failure came from the engine, else
  // 0: code() folds several of them into one kind.
  int engine_code() const noexcept { return engine_code_; }
  // True for a failure that may pass when the call is made again.
  bool retryable() const noexcept { return code_ == ErrorCode::busy; }

 private:
  ErrorCode code_;
  int engine_code_;
};

// The code of a failure with errno `err`.
ErrorCode code_of_errno(int err);

// Statuses of the fatal conditions.
inline constexpr int kStatusDatabaseExists = -1;
inline constexpr int kStatusDatabaseMissing = -2;
inline constexpr int kStatusDatabaseUnopenable = -3;
inline constexpr int kStatusKeyPairMissing = -7;

// A fatal condition of the system. Derived from std::exception alone, so a
// handler of common::Error never takes it by accident, while a program's
// general handler does.
class FatalCondition : public std::exception {
 public:
  // `file` is kept by its absolute path where one can be found; `detail`,
  // when given, says what is wrong with it beyond `line`.
  FatalCondition(int status, std::string line, const std::filesystem::path& file,
                 std::string_view detail = {});

  // -1, -2, -3 or -7; the tool's exit status is its low byte.
  int status() const noexcept { return status_; }
  // The console line of the condition, as the tool prints it.
  const std::string& line() const noexcept { return line_; }
  // The database the condition is about.
  const std::filesystem::path& file() const noexcept { return file_; }
  // The condition and the file, one line, e.g.
  // "the database does not exist: /srv/node/vellamesh.db", with the
  // detail after it.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int status_;
  std::string line_;
  std::filesystem::path file_;
  std::string what_;
};

// Throws the FatalCondition of `status`, `line`, `file` and `detail`.
[[noreturn]] void fatal(std::string_view line, int status, const std::filesystem::path& file,
                        std::string_view detail = {});

// The note that the tool prints on standard error for `condition`, without
// its "vellamesh: " prefix: "error: " + what() + " (exit status N)".
std::string fatal_note(const FatalCondition& condition);

// Text of errno `err`, for messages about files.
std::string errno_text(int err);

}  // namespace vellamesh::common
