#include "vellamesh/common/durable_file.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/unique_fd.h"

namespace vellamesh::durable_file {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view step, int err) {
  throw common::Error("cannot write " + path.string() + ": " + std::string(step) + ": " +
                      common::errno_text(err));
}

mode_t effective_mode(mode_t mode) {
  if (mode == kOwnerOnly) return mode;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

void write_all(int fd, std::string_view contents, const std::filesystem::path& path) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, "write", errno);
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? "." : folder;
}

// The characters mkostemp puts in place of "XXXXXX".
bool is_temporary_suffix(std::string_view suffix) {
  if (suffix.size() != 6) return false;
  for (char c : suffix)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void sync_folder(const std::filesystem::path& folder) {
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened for syncing still holds the renamed file;
  // only the durability of the rename is weaker, so this is not an error.
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

void write(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  const std::filesystem::path folder = folder_of(path);
  // A directory in the file's place would otherwise be reported by rename
  // with a less helpful message, after the temporary file was written.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) fail(path, "open", EISDIR);

  std::string temp = temporary_template(path);
  common::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) fail(path, "create temporary file", errno);
  bool renamed = false;
  struct Cleanup {
    const std::string& temp;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } cleanup{temp, renamed};

  if (::fchmod(fd.get(), effective_mode(mode)) != 0) fail(path, "chmod", errno);
  write_all(fd.get(), contents, path);
  if (::fsync(fd.get()) != 0) fail(path, "fsync", errno);
  if (fd.close() != 0) fail(path, "close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail(path, "rename", errno);
  renamed = true;
  sync_folder(folder);
}

std::string temporary_template(const std::filesystem::path& path) {
  return (folder_of(path) / ("." + path.filename().string() + ".XXXXXX")).string();
}

void remove_leftovers(const std::filesystem::path& path) {
  const std::string prefix = "." + path.filename().string() + ".";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder_of(path), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!is_temporary_suffix(std::string_view(name).substr(prefix.size()))) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::regular)
      ::unlink(it->path().c_str());
  }
}

bool move_into_place_unless_taken(const std::filesystem::path& temp,
                                  const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) fail(path, "rename", errno);
    // A file system without no-replace renames: a hard link fails the same
    // way on a taken name.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) return false;
      fail(path, "link", errno);
    }
    ::unlink(temp.c_str());
  }
  sync_folder(folder_of(path));
  return true;
}

void sync_file(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(path, "open", errno);
  if (::fsync(fd.get()) != 0) fail(path, "fsync", errno);
}

bool remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return false;
  sync_folder(folder_of(path));
  return true;
}

}  // namespace vellamesh::durable_file
