#include "vellamesh/common/small_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/unique_fd.h"

namespace vellamesh::small_file {
std::string read(const std::filesystem::path& path, std::string_view failure,
                 std::size_t max_bytes) {
  const auto fail = [&](const std::string& reason) {
    throw common::Error(std::string(failure) + ": " + reason);
  };
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) fail(common::errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(common::errno_text(errno));
  if (S_ISDIR(st.st_mode)) fail(common::errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  const auto too_large = [&] { fail("larger than " + std::to_string(max_bytes) + " bytes"); };
  if (static_cast<std::size_t>(st.st_size) > max_bytes) too_large();

  std::string contents;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) return contents;
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(common::errno_text(errno));
    }
    // The file may grow while it is read.
    if (contents.size() + static_cast<std::size_t>(got) > max_bytes) too_large();
    contents.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace vellamesh::small_file
