#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::names_in;
using test_support::NodeTest;
using test_support::read_file;
using test_support::write_file;

class DurableFileTest : public NodeTest {
 protected:
  ~DurableFileTest() override { ::umask(old_umask_); }
  mode_t old_umask_ = ::umask(022);
};

TEST_F(DurableFileTest, AReplacementIsReadyBeforeItIsCommitted) {
  write_file("file", "old");
  {
    durable_file::replacement replacement("file", "new", durable_file::kShared);
    EXPECT_EQ(read_file("file"), "old");
    const auto names = names_in(".");
    ASSERT_EQ(names.size(), 2u);
    const std::string temp = names[0];
    EXPECT_EQ(temp.rfind(".file.vellamesh-tmp.", 0), 0u) << temp;
    EXPECT_EQ(temp.size(), std::string(".file.vellamesh-tmp.").size() + 6);
    EXPECT_EQ(read_file(temp), "new") << "written before the commit";
    replacement.commit();
  }
  EXPECT_EQ(read_file("file"), "new");
  EXPECT_EQ(names_in("."), std::vector<std::string>{"file"});
}

TEST_F(DurableFileTest, AReplacementNotCommittedLeavesTheOldFile) {
  write_file("file", "old");
  { durable_file::replacement replacement("file", "new", durable_file::kShared); }
  EXPECT_EQ(read_file("file"), "old");
  EXPECT_EQ(names_in("."), std::vector<std::string>{"file"});
}

TEST_F(DurableFileTest, LeftoversAreOnlyTheToolsOwnNames) {
  const std::vector<std::string> theirs = {".file.backup",
                                           ".file.abc123",
                                           ".file.vellamesh-tmp.abc12",
                                           ".file.vellamesh-tmp.abc1234",
                                           "file.vellamesh-tmp.abc123",
                                           ".other.vellamesh-tmp.abc123"};
  for (const auto& name : theirs) write_file(name, name);
  write_file(".file.vellamesh-tmp.aB3dE6", "part");
  fs::create_directory(".file.vellamesh-tmp.folder");
  durable_file::remove_leftovers("file");
  for (const auto& name : theirs) EXPECT_EQ(read_file(name), name);
  EXPECT_FALSE(fs::exists(".file.vellamesh-tmp.aB3dE6"));
  EXPECT_TRUE(fs::is_directory(".file.vellamesh-tmp.folder"));
}

}  // namespace
