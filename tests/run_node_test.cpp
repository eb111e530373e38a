// scripts/run-node as the operator uses it: a node folder that keeps the
// node through rebuilds and the removal of build/. The script runs from a
// copy of the clone whose scripts/build stands in for the real build by
// copying the built tool into place.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/clone_copy.h"
#include "support/files.h"
#include "support/operator_notes.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using test_support::read_file;
using test_support::run_outcome;
using test_support::write_file;
using text_lines = std::vector<std::string>;

class RunNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What is tested is the script's, the same on every machine; each run
    // makes a node's 4096-bit key, which under a cross build's emulator
    // takes up to a minute.
    if (!test_support::emulator().empty())
      GTEST_SKIP() << "scripts/run-node runs on the machine it is built for";
    clone_ = root_ / "a clone";
    test_support::make_clone_copy(clone_);
  }
  run_outcome run_node(const text_lines& args = {}, const text_lines& env = {}) const {
    test_support::launch launch;
    launch.exe = clone_ / "scripts" / "run-node";
    launch.args = args;
    launch.env = env;
    launch.cwd = root_;
    return test_support::run(launch);
  }
  static ino_t inode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }

  const test_support::temp_directory dir_{"vellamesh-run-node-"};
  const fs::path root_ = fs::canonical(dir_.path());
  fs::path clone_;
};

TEST_F(RunNodeTest, NodeFolderSurvivesRebuildsAndRemovingBuild) {
  const run_outcome first = run_node();
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path node = clone_ / "node";
  const std::string pub = read_file(node / "public_key");
  EXPECT_EQ(first.out_lines().back(),
            "This IP:PORT combo must be routed to vellamesh from outside.");
  EXPECT_EQ(first.err, test_support::location_line(node / "vellamesh.db", pub));
  // In name order, as names_in gives them.
  const text_lines expected = {"config.json", "public_key",    "secret_key",
                               "vellamesh",   "vellamesh-key", "vellamesh.db"};
  EXPECT_EQ(names_in(node), expected);
  EXPECT_EQ(test_support::mode_of(node), 0700u) << "a new node folder is the owner's alone";
  EXPECT_FALSE(fs::exists(clone_ / "build" / "vellamesh.db"));

  ino_t before = inode_of(node / "vellamesh");
  for (bool remove_build : {false, true}) {
    SCOPED_TRACE(remove_build ? "after rm -rf build" : "after a rebuild");
    if (remove_build) fs::remove_all(clone_ / "build");
    const run_outcome again = run_node();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out_lines(),
              (text_lines{"[setup]", "Welcome to the vellamesh setup!", "setup: load RSA keys"}));
    EXPECT_EQ(again.err, test_support::location_line(node / "vellamesh.db", pub));
    EXPECT_EQ(read_file(node / "public_key"), pub);
    // The executable was replaced by a rename, leaving no temporary file.
    EXPECT_NE(inode_of(node / "vellamesh"), before);
    before = inode_of(node / "vellamesh");
    EXPECT_EQ(names_in(node), expected);
  }
}

TEST_F(RunNodeTest, FolderAndArgumentsAreTakenFromTheCommandLine) {
  // A folder relative to the caller's directory, with its arguments.
  const run_outcome run = run_node({"my node", "--generate"});
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path node = root_ / "my node";
  EXPECT_EQ(run.out_lines().at(0), "Creating database:");
  EXPECT_TRUE(fs::exists(node / "vellamesh.db"));
  EXPECT_FALSE(fs::exists(clone_ / "node"));

  // A first argument starting with "-" is the tool's; the folder is node/,
  // which keeps the mode it has.
  fs::create_directory(clone_ / "node");
  fs::permissions(clone_ / "node", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  write_file(clone_ / "node" / "peer.key", read_file(node / "public_key"));
  const run_outcome registration =
      run_node({"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"});
  EXPECT_EQ(registration.status, 254) << "the default folder holds no node yet";
  EXPECT_EQ(registration.out_lines().at(0), "Load up public key and insert it into our database:");
  EXPECT_TRUE(fs::exists(clone_ / "node" / "vellamesh"));
  EXPECT_EQ(test_support::mode_of(clone_ / "node"), 0755u);
}

TEST_F(RunNodeTest, OddFolderNamesAreTakenAsGiven) {
  // A name that ends in a line feed is that name, not the one without it.
  const run_outcome line_feed = run_node({"nodeA\n", "--generate"});
  ASSERT_EQ(line_feed.status, 0) << line_feed.err;
  EXPECT_TRUE(fs::exists(root_ / "nodeA\n" / "vellamesh.db"));
  EXPECT_FALSE(fs::exists(root_ / "nodeA"));

  // A relative folder is the caller's, whatever CDPATH holds.
  fs::create_directories(root_ / "elsewhere" / "sub");
  const run_outcome cdpath =
      run_node({"sub", "--generate"}, {"CDPATH=" + (root_ / "elsewhere").string()});
  ASSERT_EQ(cdpath.status, 0) << cdpath.err;
  EXPECT_TRUE(fs::exists(root_ / "sub" / "vellamesh.db"));
  EXPECT_EQ(names_in(root_ / "elsewhere" / "sub"), text_lines{});
}

// An installed tool serves a node folder named by VELLAMESH_NODE_DIR: a new
// one ends as scripts/run-node's, less the programs, with nothing beside
// the executable or in the working directory; a scripts/run-node folder
// whose programs were removed is the same node.
class NodeDirVariableTest : public RunNodeTest {
 protected:
  void SetUp() override {
    RunNodeTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(operator_dir_ / "elsewhere");
  }
  // The tool that the clone's build made, installed in a folder of its own.
  void install_built_tool() const {
    fs::create_directories(root_ / "bin");
    test_support::copy_program(clone_ / "build" / "vellamesh", root_ / "bin" / "vellamesh");
  }
  run_outcome installed_tool(const std::string& node_dir, const fs::path& cwd,
                             const text_lines& args = {}) const {
    test_support::launch launch;
    launch.exe = root_ / "bin" / "vellamesh";
    launch.args = args;
    launch.env = {"VELLAMESH_NODE_DIR=" + node_dir};
    launch.cwd = cwd;
    return test_support::run(launch);
  }
  const fs::path operator_dir_ = root_ / "operator";
};

TEST_F(NodeDirVariableTest, MakesTheRunNodeFolderWithoutThePrograms) {
  ASSERT_EQ(run_node().status, 0);
  install_built_tool();
  const fs::path made_by_script = clone_ / "node";
  fs::remove(made_by_script / "vellamesh");
  fs::remove(made_by_script / "vellamesh-key");
  const text_lines expected = names_in(made_by_script);
  const std::string pub = read_file(made_by_script / "public_key");
  const run_outcome moved = installed_tool(made_by_script.string(), operator_dir_);
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out_lines(),
            (text_lines{"[setup]", "Welcome to the vellamesh setup!", "setup: load RSA keys"}));
  EXPECT_EQ(moved.err, test_support::location_line(made_by_script / "vellamesh.db", pub));
  EXPECT_EQ(names_in(made_by_script), expected);

  // A new node, named relative to the working directory.
  fs::create_directory(operator_dir_ / "node");
  const run_outcome run = installed_tool("node", operator_dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path made = operator_dir_ / "node";
  EXPECT_EQ(run.err,
            test_support::location_line(made / "vellamesh.db", read_file(made / "public_key")));
  EXPECT_EQ(names_in(made), expected);
  for (const std::string& name : expected)
    EXPECT_EQ(test_support::mode_of(made / name), test_support::mode_of(made_by_script / name))
        << name;
  EXPECT_EQ(names_in(root_ / "bin"), text_lines{"vellamesh"});
  EXPECT_EQ(names_in(operator_dir_), (text_lines{"elsewhere", "node"}));

  // A peer's key file named relative to the operator's working directory,
  // not to the node folder.
  fs::copy_file(made_by_script / "public_key", operator_dir_ / "elsewhere" / "peer.key");
  const run_outcome registration =
      installed_tool(made.string(), operator_dir_ / "elsewhere",
                     {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"});
  ASSERT_EQ(registration.status, 0) << registration.err;
  EXPECT_EQ(registration.out_lines().at(0), "Load up public key and insert it into our database:");
  EXPECT_EQ(names_in(made), expected);
}

}  // namespace
