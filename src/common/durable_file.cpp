#include "common/durable_file.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"

namespace durable_file {
namespace {

// Closes a descriptor on every path out of write().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, since close can report write errors.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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

void sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened for syncing still holds the renamed file;
  // only the durability of the rename is weaker, so this is not an error.
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

void write(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // A directory in the file's place would otherwise be reported by rename
  // with a less helpful message, after the temporary file was written.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) fail(path, "open", EISDIR);

  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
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

}  // namespace durable_file
