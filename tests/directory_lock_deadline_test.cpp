// The bound of a run's wait covers all of its locks together: a run that
// waited for one folder does not wait the whole bound again for the next.
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "common/directory_lock.h"
#include "common/unique_fd.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

ino_t inode_of(const fs::path& dir) {
  struct stat st {};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);
  return st.st_ino;
}

// Another holder of a folder's lock: flock locks belong to an open file,
// so a second descriptor in this process conflicts like another process.
class Holder {
 public:
  explicit Holder(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
  }
  void release() { fd_.close(); }

 private:
  common::UniqueFd fd_;
};

TEST(DirectoryLockDeadlineTest, OneBoundForAllTheLocksOfARun) {
  const test_support::TempNode node;
  // The locks are taken in inode order (both folders are on one device):
  // the first is held for most of the bound, the second for ever.
  fs::path first = node.program_dir(), second = node.work_dir();
  if (inode_of(second) < inode_of(first)) std::swap(first, second);
  Holder first_holder(first);
  const Holder second_holder(second);
  const milliseconds bound{1000};

  ::testing::internal::CaptureStderr();  // the notes of the waits
  const auto start = Clock::now();
  std::thread locker([&] {
    EXPECT_THROW(directory_lock::DirectoryLocks({first, second},
                                                directory_lock::Patience{milliseconds(50), bound}),
                 common::Error);
  });
  std::this_thread::sleep_for(bound * 7 / 10);
  first_holder.release();  // the first folder comes free late in the bound
  const auto released = Clock::now();
  locker.join();
  const auto gave_up = Clock::now();
  ::testing::internal::GetCapturedStderr();
  EXPECT_GE(gave_up - start, bound);
  // With a bound for each folder the run would wait a whole bound more
  // after the first one came free.
  EXPECT_LT(gave_up - released, bound) << "the second lock got a bound of its own";
}

}  // namespace
