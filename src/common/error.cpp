#include "vellamesh/common/error.h"

#include <cstdlib>
#include <cstring>

#include "vellamesh/common/console.h"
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

std::string fatal_note(std::string_view line, int status, const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  std::string text = "error: " + std::string(condition(status)) + ": " +
                     note::printable((ec ? file : absolute).string());
  // The engine's own message says why; the other lines only restate the
  // condition.
  if (status == kStatusDatabaseUnopenable) text += ": " + note::printable(line);
  return text + " (exit status " + std::to_string(status & 0xff) + ")";
}

}  // namespace

void fatal(std::string_view line, int status, const std::filesystem::path& file) {
  console::print(line);
  note::print(fatal_note(line, status, file));
  // The status tells a failure already; the operator learns why the line
  // is missing.
  console::report_output_failure();
  std::exit(status);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace vellamesh::common
