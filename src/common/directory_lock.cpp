#include "common/directory_lock.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"

namespace vellamesh::directory_lock {
namespace {

using steady_clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct directory {
  std::filesystem::path path;
  dev_t device;
  ino_t inode;
  std::size_t slot;  // its descriptor in the held list
};

[[noreturn]] void fail(const std::filesystem::path& dir, int err) {
  throw common::Error(
      "cannot lock " + note::printable(dir.string()) + ": " + common::errno_text(err),
      common::code_of_errno(err));
}

std::string seconds(milliseconds span) {
  std::ostringstream text;
  text << static_cast<double>(span.count()) / 1000 << " s";
  return text.str();
}

directory open_directory(const std::filesystem::path& dir, std::deque<common::unique_fd>& held) {
  held.emplace_back(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.back().valid()) fail(dir, errno);
  struct stat st {};
  if (::fstat(held.back().get(), &st) != 0) fail(dir, errno);
  return {dir, st.st_dev, st.st_ino, held.size() - 1};
}

// flock cannot wait for a bounded time, so a held lock is tried again at
// short intervals (5 ms, doubling up to 100 ms) until the bound. The bound
// counts from `start`, when the first of the run's locks was asked for, so
// that all of them together wait no longer than it.
void take(int fd, const std::filesystem::path& dir, const directory_lock::patience& patience,
          steady_clock::time_point start) {
  const auto asked = steady_clock::now();
  bool announced = false;
  milliseconds pause{5};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) fail(dir, errno);
    const auto now = steady_clock::now();
    const auto waited = std::chrono::duration_cast<milliseconds>(now - start);
    // Announced before any give-up, so a run that was held up long (a
    // loaded machine) still says what it waited for.
    if (!announced && now - asked >= patience.announce_after) {
      note::print("waiting for another run of vellamesh to finish with " +
                  note::printable(dir.string()) + " (at most " + seconds(patience.give_up_after) +
                  ")");
      announced = true;
    }
    if (waited >= patience.give_up_after)
      throw common::Error("gave up after " + seconds(patience.give_up_after) +
                              ": another run of vellamesh (or another program) still holds " +
                              note::printable(dir.string()) + "; nothing was changed",
                          common::ErrorCode::busy);
    std::this_thread::sleep_for(std::min(pause, patience.give_up_after - waited));
    pause = std::min(pause * 2, milliseconds{100});
  }
}

}  // namespace

directory_locks::directory_locks(const std::vector<std::filesystem::path>& dirs,
                                 const directory_lock::patience& patience) {
  const auto start = steady_clock::now();
  std::vector<directory> opened;
  for (const auto& dir : dirs) opened.push_back(open_directory(dir, held_));
  const auto identity = [](const directory& d) { return std::pair(d.device, d.inode); };
  std::sort(opened.begin(), opened.end(),
            [&](const directory& a, const directory& b) { return identity(a) < identity(b); });
  for (std::size_t i = 0; i < opened.size(); ++i) {
    // A second descriptor of a directory already locked here would wait
    // for this very run.
    if (i > 0 && identity(opened[i]) == identity(opened[i - 1])) continue;
    take(held_[opened[i].slot].get(), opened[i].path, patience, start);
  }
}

}  // namespace vellamesh::directory_lock
