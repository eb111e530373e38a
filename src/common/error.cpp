#include "vellamesh/common/error.h"

#include <cerrno>
#include <cstring>

#include "vellamesh/common/note.h"

namespace vellamesh::common {
namespace {

std::string_view condition(int status) {
  switch (status) {
    case kStatusDatabaseExists: return "the database exists already";
    case kStatusDatabaseMissing: return "the database does not exist";
    case kStatusDatabaseUnopenable: return "the database cannot be opened";
    case kStatusKeyPairMissing: return "the database holds no key pair";
    default: return "fatal condition";
  }
}

std::filesystem::path absolute_or_given(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  return ec ? file : absolute;
}

std::string describe(int status, std::string_view line, const std::filesystem::path& file,
                     std::string_view detail) {
  std::string text = std::string(condition(status)) + ": " + note::printable(file.string());
  // The engine's own message says why; the other lines only restate the
  // condition.
  if (status == kStatusDatabaseUnopenable) text += ": " + note::printable(line);
  // Already printable: it names files as notes do.
  if (!detail.empty()) text += " (" + std::string(detail) + ")";
  return text;
}

}  // namespace

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::busy: return "busy";
    case ErrorCode::constraint: return "constraint";
    case ErrorCode::io: return "io";
    case ErrorCode::corrupt: return "corrupt";
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::bad_key: return "bad_key";
    case ErrorCode::bad_input: return "bad_input";
    case ErrorCode::newer_format: return "newer_format";
    case ErrorCode::other_node: return "other_node";
    case ErrorCode::other: break;
  }
  return "other";
}

ErrorCode code_of_errno(int err) {
  switch (err) {
    case EAGAIN:  // EWOULDBLOCK too: a lock held by another process
      return ErrorCode::busy;
    case ENOENT:
    case ENOTDIR: return ErrorCode::not_found;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP: return ErrorCode::bad_input;
    default: return ErrorCode::io;
  }
}

FatalCondition::FatalCondition(int status, std::string line, const std::filesystem::path& file,
                               std::string_view detail)
    : status_(status),
      line_(std::move(line)),
      file_(absolute_or_given(file)),
      what_(describe(status_, line_, file_, detail)) {}

void fatal(std::string_view line, int status, const std::filesystem::path& file,
           std::string_view detail) {
  throw FatalCondition(status, std::string(line), file, detail);
}

std::string fatal_note(const FatalCondition& condition) {
  return "error: " + std::string(condition.what()) + " (exit status " +
         std::to_string(condition.status() & 0xff) + ")";
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace vellamesh::common
