#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "common/directory_lock.h"
#include "common/unique_fd.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using directory_lock::directory_locks;
using directory_lock::patience;
using std::chrono::milliseconds;

// Another holder of a folder's lock: flock locks belong to an open file,
// so a second descriptor in this process conflicts like another process.
class holder {
 public:
  explicit holder(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
  }
  void release() { ::flock(fd_.get(), LOCK_UN); }

 private:
  common::unique_fd fd_;
};

// While it lives, every note is handed to `seen` instead of standard
// error, in the thread that wrote it: a test can act at the moment a note
// is written.
class note_watch {
 public:
  explicit note_watch(std::function<void(std::string_view)> seen) {
    note::set_sink(std::move(seen));
  }
  note_watch(const note_watch&) = delete;
  note_watch& operator=(const note_watch&) = delete;
  ~note_watch() { note::set_sink({}); }
};

bool is_free(const fs::path& dir) {
  const common::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

class DirectoryLockTest : public test_support::NodeTest {
 protected:
  fs::path a() const { return node.program_dir(); }
  fs::path b() const { return node.work_dir(); }
};

TEST_F(DirectoryLockTest, HoldsEveryFolderUntilItGoes) {
  {
    const directory_locks locks({a(), b()});
    EXPECT_FALSE(is_free(a()));
    EXPECT_FALSE(is_free(b()));
  }
  EXPECT_TRUE(is_free(a()));
  EXPECT_TRUE(is_free(b()));
}

TEST_F(DirectoryLockTest, AFolderNamedTwiceIsLockedOnce) {
  // Locking it twice would wait for this very process until the bound.
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(directory_locks({a(), b(), a() / ".", b() / ".." / "work"},
                                  patience{milliseconds(10), milliseconds(200)}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DirectoryLockTest, AHeldLockIsAnnouncedOnceThenGivenUp) {
  holder other(b());
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  try {
    directory_locks locks({a(), b()}, patience{milliseconds(100), milliseconds(400)});
    ADD_FAILURE() << "the lock was taken";
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "gave up after 0.4 s: another run of vellamesh (or another "
              "program) still holds " +
                  b().string() + "; nothing was changed");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vellamesh: waiting for another run of vellamesh to finish with " + b().string() +
                " (at most 0.4 s)\n");
  EXPECT_TRUE(is_free(a())) << "the lock taken first was kept";
}

TEST_F(DirectoryLockTest, AWaitThatEndsInTimeTakesTheLock) {
  holder other(a());
  // The holder lets go once the wait is announced, so the lock is taken
  // after a wait however the threads are scheduled.
  std::string notes;
  {
    const note_watch watch([&](std::string_view line) {
      notes += std::string(line) + "\n";
      other.release();
    });
    EXPECT_NO_THROW({
      const directory_locks locks({a()}, patience{milliseconds(0), milliseconds(60'000)});
      EXPECT_FALSE(is_free(a()));
    });
  }
  EXPECT_EQ(notes, "vellamesh: waiting for another run of vellamesh to finish with " +
                       a().string() + " (at most 60 s)\n");
}

ino_t inode_of(const fs::path& dir) {
  struct stat st {};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);
  return st.st_ino;
}

// The bound covers all the locks of a run together: a run that waited for
// one folder does not wait the whole bound again for the next.
TEST_F(DirectoryLockTest, OneBoundForAllTheLocksOfARun) {
  using steady_clock = std::chrono::steady_clock;
  // The locks are taken in inode order (both folders are on one device):
  // the first is held for most of the bound, the second for ever.
  fs::path first = a(), second = b();
  if (inode_of(second) < inode_of(first)) std::swap(first, second);
  holder first_holder(first);
  const holder second_holder(second);
  const milliseconds bound{1000};

  ::testing::internal::CaptureStderr();  // the notes of the waits
  const auto start = steady_clock::now();
  std::thread locker([&] {
    EXPECT_THROW(directory_locks({first, second}, patience{milliseconds(50), bound}),
                 common::Error);
  });
  std::this_thread::sleep_for(bound * 7 / 10);
  first_holder.release();  // the first folder comes free late in the bound
  const auto released = steady_clock::now();
  locker.join();
  const auto gave_up = steady_clock::now();
  ::testing::internal::GetCapturedStderr();
  EXPECT_GE(gave_up - start, bound);
  // With a bound for each folder the run would wait a whole bound more
  // after the first one came free.
  EXPECT_LT(gave_up - released, bound) << "the second lock got a bound of its own";
}

TEST_F(DirectoryLockTest, AFolderThatCannotBeOpenedFailsAtOnce) {
  test_support::write_file(a() / "file", "");
  const struct {
    fs::path dir;
    std::string reason;
  } cases[] = {{a() / "missing", "No such file or directory"}, {a() / "file", "Not a directory"}};
  for (const auto& c : cases) {
    try {
      directory_locks locks({b(), c.dir});
      ADD_FAILURE() << c.dir;
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot lock " + c.dir.string() + ": " + c.reason);
    }
    EXPECT_TRUE(is_free(b()));
  }
}

}  // namespace
