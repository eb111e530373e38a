#include "vellamesh/store/locator.h"

#include "vellamesh/common/error.h"

namespace vellamesh::locator {
namespace {

std::optional<std::filesystem::path>& override_path() {
  static std::optional<std::filesystem::path> path;
  return path;
}

}  // namespace

std::filesystem::path module_path() {
  if (override_path()) return *override_path();
  std::error_code ec;
  // The kernel resolves symbolic links here, so a link to the executable
  // still finds the database beside the real file.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw common::Error("cannot find the program directory: " + ec.message());
  return exe.parent_path();
}

std::filesystem::path create_path(const std::filesystem::path& local_path) {
  return module_path() / local_path;
}

void override_module_path_for_testing(std::optional<std::filesystem::path> path) {
  override_path() = std::move(path);
}

}  // namespace vellamesh::locator
