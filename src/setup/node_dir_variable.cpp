#include "setup/node_dir_variable.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include "vellamesh/common/error.h"
#include "vellamesh/store/locator.h"
#include "common/paths.h"
#include "setup/command_line.h"

namespace vellamesh::node_dir_variable {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const std::string& what) {
  throw common::Error(std::string(kName) + " " + what + "; nothing was done",
                      common::ErrorCode::not_found);
}

}  // namespace

std::optional<fs::path> folder() {
  const char* value = std::getenv(kName);
  if (value == nullptr) return std::nullopt;
  // An empty value is a variable that lost its text (VELLAMESH_NODE_DIR=$DIR
  // with DIR unset), not the executable's folder.
  if (*value == '\0') refuse("is set but empty");
  const fs::path path = paths::absolute(value);
  std::error_code ec;
  if (fs::is_directory(path, ec)) return path;
  const std::string kind = paths::kind_of(path);
  refuse("names " + paths::shown(path) + ", which " +
         (kind == "nothing" ? std::string("does not exist") : "is " + kind + ", not a folder"));
}

std::vector<std::string> enter(const fs::path& folder, std::span<const std::string> args) {
  std::vector<std::string> anchored(args.begin(), args.end());
  if (command_line::is_registration(args) && !args[1].empty())
    anchored[1] = paths::absolute(args[1]).string();
  if (::chdir(folder.c_str()) != 0) {
    const int err = errno;
    throw common::Error("cannot enter " + paths::shown(folder) + ", which " + kName +
                            " names: " + common::errno_text(err),
                        common::code_of_errno(err));
  }
  locator::set_program_directory(folder);
  return anchored;
}

}  // namespace vellamesh::node_dir_variable
