#include "common/durable_file.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "common/scope_exit.h"

namespace vellamesh::durable_file {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view step, int err) {
  throw common::Error("cannot write " + note::printable(path.string()) + ": " + std::string(step) +
                          ": " + common::errno_text(err),
                      common::code_of_errno(err));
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

// How messages name the file at `path`.
const std::filesystem::path& shown_as(const std::filesystem::path& path,
                                      const std::filesystem::path& named) {
  return named.empty() ? path : named;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? "." : folder;
}

std::string temporary_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + "." + std::string(kTemporaryMarker) + ".";
}

// The characters mkostemp puts in place of "XXXXXX".
bool is_temporary_suffix(std::string_view suffix) {
  if (suffix.size() != 6) return false;
  for (char c : suffix)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void sync_folder(const std::filesystem::path& folder) {
  common::unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened for syncing still holds the renamed file;
  // only the durability of the rename is weaker, so this is not an error.
  if (dir.get() >= 0) ::fsync(dir.get());
}

// A new temporary file for `path` with exactly `mode`, or -1 with errno set.
// mkostemp creates it 0600 less the umask; the mode is set on the
// descriptor, never through the process-wide umask.
int open_temporary(const std::filesystem::path& folder, std::string_view prefix, mode_t mode,
                   std::string& name) {
  name = (folder / prefix).string() + "XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

// What opening in place does with a file that has gone meanwhile.
enum class if_gone { fail, create };

// Opens `path` for rewriting in place: a regular file, not a link.
int open_in_place(const std::filesystem::path& path, mode_t mode, if_gone gone) {
  const int create = gone == if_gone::create ? O_CREAT : 0;
  return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | create, mode);
}

// Checks what open_in_place gave and sets exactly `mode` on it; `path` as
// messages name it.
void check_in_place(const common::unique_fd& fd, const std::filesystem::path& path, mode_t mode) {
  if (!fd.valid()) fail(path, "open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(path, "open", errno);
  if (!S_ISREG(st.st_mode))
    throw common::Error("cannot write " + note::printable(path.string()) + ": not a regular file",
                        common::ErrorCode::bad_input);
  if (::fchmod(fd.get(), mode) != 0) fail(path, "chmod", errno);
}

bool is_regular_file_itself(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

void rewrite_in_place(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                      const std::filesystem::path& shown) {
  const common::unique_fd fd(open_in_place(path, mode, if_gone::create));
  check_in_place(fd, shown, mode);
  if (::ftruncate(fd.get(), 0) != 0) fail(shown, "truncate", errno);
  write_all(fd.get(), contents, shown);
  if (::fsync(fd.get()) != 0) fail(shown, "fsync", errno);
}

// The regular files in `folder` named `prefix` and what mkostemp puts in
// place of "XXXXXX".
std::vector<std::filesystem::path> leftovers_in(const std::filesystem::path& folder,
                                                std::string_view prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!is_temporary_suffix(std::string_view(name).substr(prefix.size()))) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::regular)
      found.push_back(it->path());
  }
  return found;
}

}  // namespace

void require_replaceable(const std::filesystem::path& path, const std::filesystem::path& named) {
  // A directory in the file's place would otherwise be reported by rename
  // with a less helpful message, after the temporary file was written.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) fail(shown_as(path, named), "open", EISDIR);
}

replacement::replacement(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                         const std::filesystem::path& named)
    : path_(path), named_(shown_as(path, named)), contents_(contents), mode_(mode) {
  require_replaceable(path, named_);
  std::string temp;
  common::unique_fd fd(open_temporary(folder_of(path), temporary_prefix(path), mode, temp));
  if (!fd.valid()) {
    const int err = errno;
    // A secret is never rewritten in place: killed between the truncation
    // and the write, the file would be left empty, the key lost.
    if (!is_regular_file_itself(path) || mode == kOwnerOnly)
      fail(named_, "create temporary file", err);
    // Only a check; commit() writes.
    check_in_place(common::unique_fd(open_in_place(path, mode, if_gone::fail)), named_, mode);
    return;
  }
  // The temporary file goes on every way out until it is complete.
  common::scope_exit remove_temporary([&temp] { ::unlink(temp.c_str()); });
  write_all(fd.get(), contents, named_);
  if (::fsync(fd.get()) != 0) fail(named_, "fsync", errno);
  if (fd.close() != 0) fail(named_, "close", errno);
  remove_temporary.dismiss();
  temp_ = std::move(temp);
}

replacement::~replacement() {
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void replacement::commit() {
  if (in_place()) {
    rewrite_in_place(path_, contents_, mode_, named_);
  } else {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) fail(named_, "rename", errno);
    sync_folder(folder_of(path_));
  }
  committed_ = true;
}

void write(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  replacement(path, contents, mode).commit();
}

common::unique_fd make_temporary(const std::filesystem::path& path, mode_t mode,
                                 std::string& name) {
  return make_temporary_in(folder_of(path), temporary_prefix(path), mode, name);
}

common::unique_fd make_temporary_in(const std::filesystem::path& folder, std::string_view prefix,
                                    mode_t mode, std::string& name) {
  return common::unique_fd(open_temporary(folder, prefix, mode, name));
}

void remove_leftovers(const std::filesystem::path& path) {
  remove_leftovers_in(folder_of(path), temporary_prefix(path));
}

std::vector<std::filesystem::path> find_leftovers(const std::filesystem::path& path) {
  return leftovers_in(folder_of(path), temporary_prefix(path));
}

void remove_leftovers_in(const std::filesystem::path& folder, std::string_view prefix) {
  for (const auto& leftover : leftovers_in(folder, prefix)) ::unlink(leftover.c_str());
}

bool move_into_place_unless_taken(const std::filesystem::path& temp,
                                  const std::filesystem::path& path,
                                  const std::filesystem::path& named) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
      fail(shown_as(path, named), "rename", errno);
    // A file system without no-replace renames: a hard link fails the same
    // way on a taken name.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) return false;
      fail(shown_as(path, named), "link", errno);
    }
    ::unlink(temp.c_str());
  }
  sync_folder(folder_of(path));
  return true;
}

void sync_file(const std::filesystem::path& path) {
  common::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(path, "open", errno);
  if (::fsync(fd.get()) != 0) fail(path, "fsync", errno);
}

}  // namespace vellamesh::durable_file
