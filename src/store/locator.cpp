#include "vellamesh/store/locator.h"

#include <mutex>

#include "vellamesh/common/error.h"

namespace vellamesh::locator {
namespace {

struct program_directory_setting {
  std::mutex mutex;
  std::filesystem::path path;  // empty: the executable's directory
};

program_directory_setting& program_directory() {
  static program_directory_setting setting;
  return setting;
}

std::filesystem::path executable_directory() {
  std::error_code ec;
  // The kernel resolves symbolic links here, so a link to the executable
  // still finds the database beside the real file.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw common::Error("cannot find the program directory: " + ec.message());
  return exe.parent_path();
}

}  // namespace

std::filesystem::path module_path() {
  program_directory_setting& setting = program_directory();
  {
    const std::lock_guard lock(setting.mutex);
    if (!setting.path.empty()) return setting.path;
  }
  return executable_directory();
}

std::filesystem::path create_path(const std::filesystem::path& local_path) {
  return module_path() / local_path;
}

void set_program_directory(const std::filesystem::path& directory) {
  std::filesystem::path path = directory;
  if (!path.empty()) path = std::filesystem::absolute(path);
  program_directory_setting& setting = program_directory();
  const std::lock_guard lock(setting.mutex);
  setting.path = std::move(path);
}

}  // namespace vellamesh::locator
