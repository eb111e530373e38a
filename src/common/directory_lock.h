// Advisory locks on directories, by which runs of the tool take turns.
//
// The lock is an flock on the directory itself: no file is made for it,
// and the node's other programs, which reach the database through the
// engine's own locking, are not held up by it. flock needs a descriptor
// opened for reading, so a directory the run cannot read cannot be locked,
// and the run fails rather than go on unguarded.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <vector>

#include "common/unique_fd.h"

namespace vellamesh::directory_lock {

// How a run waits for a lock that another process holds.
struct patience {
  // After this long, one note on standard error names the directory.
  std::chrono::milliseconds announce_after{500};
  // After this long, the run gives up.
  std::chrono::milliseconds give_up_after{60'000};
};

// Exclusive locks on several directories, held until destroyed. A directory
// named twice (by any path) is locked once, and the locks are taken in an
// order fixed by device and inode, so two runs never each hold one and wait
// for the other. Throws common::Error when a directory cannot be opened or
// locked, or when another process holds one for longer than
// `patience.give_up_after`; the locks taken so far are released then.
class directory_locks {
 public:
  explicit directory_locks(const std::vector<std::filesystem::path>& dirs,
                           const directory_lock::patience& patience = {});
  directory_locks(const directory_locks&) = delete;
  directory_locks& operator=(const directory_locks&) = delete;

 private:
  std::deque<common::unique_fd> held_;
};

}  // namespace vellamesh::directory_lock
