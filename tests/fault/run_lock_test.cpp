// Runs take turns through locks on the program folder and the working
// folder. A run that finds a lock held says so on standard error, waits,
// and then does its work; runs of two installations that share a working
// folder never mix their key files.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/cryptography/rsa_helper.h"
#include "fault/harness.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using fault::installation;
using test_support::process;
using test_support::run_outcome;
using test_support::seconds;

constexpr seconds kAnnouncement{15};  // far beyond the tool's half second, for a loaded machine

std::string waiting_note(const fs::path& dir) {
  return "vellamesh: waiting for another run of vellamesh to finish with " +
         fs::canonical(dir).string() + " (at most 60 s)";
}

enum class run_kind { first, second, registration };

struct held_lock {
  const char* name;
  bool work_folder;  // which folder another process holds: the working or the program folder
  run_kind run;
};

const held_lock kHeld[] = {
    {"program folder held, first run", false, run_kind::first},
    {"program folder held, second run", false, run_kind::second},
    {"program folder held, registration", false, run_kind::registration},
    {"working folder held, first run", true, run_kind::first},
    {"working folder held, registration", true, run_kind::registration},
};

void wait_behind_held_lock(const held_lock& c) {
  SCOPED_TRACE(c.name);
  installation node;
  if (c.run != run_kind::first) test_support::copy_node(fault::prototype(), node);
  std::vector<std::string> args;
  if (c.run == run_kind::registration) {
    test_support::write_file(node.file("peer.key"), "3082");
    args = {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"};
  }
  // Any local user who can read the folder can hold its lock; this one
  // holds it until the test ends it.
  const fs::path held = c.work_folder ? node.work_dir() : node.program_dir();
  process holder(fault::helper({"hold-folder", held.string()}));
  ASSERT_TRUE(holder.wait_for_line("locked", seconds(10)));

  process tool(node.tool(args));
  EXPECT_TRUE(tool.wait_for_error(waiting_note(held), kAnnouncement)) << "no word of the wait";
  EXPECT_TRUE(tool.running());
  holder.kill();
  holder.wait();
  const run_outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_FALSE(outcome.err_lines().empty());
  EXPECT_EQ(outcome.err_lines().front(), waiting_note(held));
  const auto state = fault::read_state(node);
  if (c.run == run_kind::first) fault::expect_initialised(state, c.name);
  if (c.run == run_kind::registration) {
    EXPECT_EQ(state.node_rows, 1);
  }
}

TEST(RunLockTest, AHeldLockIsAnnouncedAndWaitedFor) {
  fault::prototype();
  std::vector<std::function<void()>> cases;
  for (const auto& c : kHeld) cases.emplace_back([&c] { wait_behind_held_lock(c); });
  fault::run_side_by_side(cases);
}

TEST(RunLockTest, ARunFromItsProgramFolderLocksItOnce) {
  // A node folder: the program folder is the working folder as well.
  installation node;
  auto launch = node.tool();
  launch.cwd = node.program_dir();
  const run_outcome outcome = test_support::run(launch);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(fault::notes(outcome), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(node.program_dir() / "secret_key"));
}

struct shared_work_folder {
  const char* name;
  const char* stop;  // where the first installation's run is stopped
};

const shared_work_folder kShared[] = {
    // Another run's clean-up would remove the temporary file being written.
    {"while the first writes secret_key", "write:.secret_key.:1:stop"},
    // Another run's key files would land between the two.
    {"between the first's two key files", "rename:.public_key.:1:stop"},
};

// Two installations are set up from one working folder; the second starts
// while the first is stopped part-way through its key files.
void share_work_folder(const shared_work_folder& c) {
  SCOPED_TRACE(c.name);
  installation first_node, second_node;
  process first(first_node.tool({}, first_node.fault_env(c.stop)));
  ASSERT_TRUE(first.wait_until_stopped(seconds(60)));
  auto launch = second_node.tool();
  launch.cwd = first_node.work_dir();
  process second(launch);
  EXPECT_TRUE(second.wait_for_error(waiting_note(first_node.work_dir()), kAnnouncement))
      << "the second run did not wait for the working folder";
  first.resume();
  const run_outcome first_done = first.wait();
  const run_outcome second_done = second.wait();
  EXPECT_EQ(first_done.status, 0) << first_done.err;
  EXPECT_EQ(second_done.status, 0) << second_done.err;

  // The key files are one pair: the second's, which came last.
  const auto pairs = fault::read_state(second_node).pairs;
  ASSERT_EQ(pairs.size(), 1u);
  const std::string secret = test_support::read_file(first_node.file("secret_key"));
  const std::string pub = test_support::read_file(first_node.file("public_key"));
  EXPECT_EQ(rsa_helper::public_key_hex(rsa_helper::parse_private_key_hex(secret)), pub)
      << "secret_key and public_key are of two pairs";
  EXPECT_EQ(secret, pairs[0].first);
  EXPECT_EQ(pub, pairs[0].second);
}

TEST(RunLockTest, InstallationsSharingAWorkingFolderTakeTurns) {
  std::vector<std::function<void()>> cases;
  for (const auto& c : kShared) cases.emplace_back([&c] { share_work_folder(c); });
  fault::run_side_by_side(cases);
}

}  // namespace
