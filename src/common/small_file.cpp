#include "common/small_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellamesh/common/error.h"
#include "common/unique_fd.h"

namespace vellamesh::small_file {
namespace {

constexpr std::size_t kChunk = 4096;

[[noreturn]] void fail(std::string_view failure, const std::string& reason,
                       common::ErrorCode code = common::ErrorCode::bad_input) {
  throw common::Error(std::string(failure) + ": " + reason, code);
}

[[noreturn]] void fail(std::string_view failure, int err) {
  fail(failure, common::errno_text(err), common::code_of_errno(err));
}

[[noreturn]] void fail_too_large(std::string_view failure, std::size_t max_bytes) {
  fail(failure, "larger than " + std::to_string(max_bytes) + " bytes");
}

void refuse_unless_regular(mode_t mode, std::string_view failure) {
  if (S_ISDIR(mode)) fail(failure, EISDIR);
  if (!S_ISREG(mode)) fail(failure, "not a regular file");
}

// A socket cannot be opened at all (ENXIO): it is named as what it is.
[[noreturn]] void fail_open(const std::filesystem::path& path, std::string_view failure, int err) {
  struct stat st {};
  if (err == ENXIO && ::stat(path.c_str(), &st) == 0) refuse_unless_regular(st.st_mode, failure);
  fail(failure, err);
}

// Refuses a file larger than `max_bytes`.
void check_small(int fd, std::string_view failure, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(failure, errno);
  if (static_cast<std::size_t>(st.st_size) > max_bytes) fail_too_large(failure, max_bytes);
}

// Reads straight into the text, so that a secret never passes through a
// buffer that its text type does not wipe.
template <class Text>
Text read_all(int fd, std::string_view failure, std::size_t max_bytes) {
  Text contents;
  for (;;) {
    const std::size_t used = contents.size();
    contents.resize(used + kChunk);
    const ssize_t got = ::read(fd, contents.data() + used, kChunk);
    const int error = errno;
    contents.resize(used + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got == 0) return contents;
    if (got < 0 && error == EINTR) continue;
    if (got < 0) fail(failure, error);
    // The file may grow while it is read.
    if (contents.size() > max_bytes) fail_too_large(failure, max_bytes);
  }
}

template <class Text>
Text read_small_file(const std::filesystem::path& path, std::string_view failure,
                     std::size_t max_bytes) {
  const common::unique_fd fd = open_regular(path, failure);
  check_small(fd.get(), failure, max_bytes);
  return read_all<Text>(fd.get(), failure, max_bytes);
}

}  // namespace

common::unique_fd open_regular(const std::filesystem::path& path, std::string_view failure) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  common::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) fail_open(path, failure, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(failure, errno);
  refuse_unless_regular(st.st_mode, failure);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail(failure, errno);
  return fd;
}

std::string read(const std::filesystem::path& path, std::string_view failure,
                 std::size_t max_bytes) {
  return read_small_file<std::string>(path, failure, max_bytes);
}

common::SecretString read_secret(const std::filesystem::path& path, std::string_view failure,
                                 std::size_t max_bytes) {
  return read_small_file<common::SecretString>(path, failure, max_bytes);
}

}  // namespace vellamesh::small_file
