// Runs of the tool started together on one installation take their turns;
// the node's other programs are not held up by that.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fault/harness.h"
#include "setup/setup.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using fault::installation;
using test_support::launch;
using test_support::process;
using test_support::run_outcome;
using test_support::seconds;

struct concurrent_round {
  const char* name;
  std::vector<std::vector<std::string>> runs;  // the arguments of each run
  bool separate_work_dirs;                     // each run from a working directory of its own
};

const concurrent_round kRounds[] = {
    {"three first runs", {{}, {}, {}}, false},
    {"a first run and --generate", {{"--generate"}, {}}, false},
    {"two first runs from two working directories", {{}, {}}, true},
};

bool printed(const run_outcome& outcome, const std::string& line) {
  const auto lines = outcome.out_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void run_round(const concurrent_round& round) {
  SCOPED_TRACE(round.name);
  installation node;
  std::vector<fs::path> work_dirs;
  std::vector<launch> launches;
  for (std::size_t i = 0; i < round.runs.size(); ++i) {
    test_support::launch launch = node.tool(round.runs[i]);
    if (round.separate_work_dirs) {
      launch.cwd = node.work_dir() / ("run" + std::to_string(i));
      fs::create_directory(launch.cwd);
    }
    if (std::find(work_dirs.begin(), work_dirs.end(), launch.cwd) == work_dirs.end())
      work_dirs.push_back(launch.cwd);
    launches.push_back(launch);
  }
  // Started back to back, before any of them has got far.
  std::vector<std::unique_ptr<process>> processes;
  for (const auto& launch : launches) processes.push_back(std::make_unique<process>(launch));
  int generated = 0;
  for (auto& process : processes) {
    const run_outcome outcome = process->wait();
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    generated += printed(outcome, "setup: generate RSA keys");
  }
  EXPECT_EQ(generated, 1);

  const auto state = fault::read_state(node);
  ASSERT_EQ(state.pairs.size(), 1u) << "two runs each stored a key pair";
  const auto& [privkey, pubkey] = state.pairs.front();
  int key_files = 0;
  for (const auto& dir : work_dirs) {
    EXPECT_EQ(test_support::read_file(dir / "config.json"), setup::kDefaultConfig);
    for (const auto& [name, hex] : {std::pair{"secret_key", privkey}, {"public_key", pubkey}}) {
      if (!fs::exists(dir / name)) continue;
      ++key_files;
      EXPECT_EQ(test_support::read_file(dir / name), hex) << dir / name << " differs from the pair";
    }
  }
  EXPECT_EQ(key_files, 2);  // written once, by the run that generated the pair
}

fs::path first_locked(const fs::path& a, const fs::path& b) {
  const auto identity = [](const fs::path& dir) {
    struct stat st {};
    EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    return std::pair(st.st_dev, st.st_ino);
  };
  return fs::canonical(identity(a) < identity(b) ? a : b);
}

TEST(ConcurrentRunsTest, RunsStartedTogetherMakeOneKeyPair) {
  std::vector<std::function<void()>> cases;
  for (const auto& round : kRounds) cases.emplace_back([&round] { run_round(round); });
  fault::run_side_by_side(cases);
}

TEST(ConcurrentRunsTest, ARunInProgressHoldsUpRunsOfTheToolButNotOtherPrograms) {
  installation node;
  test_support::copy_node(fault::prototype(), node);
  // A run stopped at its first look at the database, while it holds the
  // installation's lock, as a run stopped with Ctrl-Z would.
  process first(node.tool({}, node.fault_env("open:/vellamesh.db$:1:stop")));
  ASSERT_TRUE(first.wait_until_stopped(seconds(30)));

  // Another program uses the database through the engine without waiting:
  // the engine never finds it locked.
  const run_outcome probe = test_support::run(
      fault::helper({"probe", node.database_path().string(), node.program_dir().string()}));
  ASSERT_EQ(probe.status, 0) << probe.err;
  const auto lines = probe.out_lines();
  ASSERT_EQ(lines.size(), 2u) << probe.out;
  EXPECT_EQ(lines[0], "installation-locked");
  EXPECT_EQ(lines[1], "wrote after 0 waits");

  // Another run of the tool waits for its turn and says so; its note, not
  // a pause of the test, shows that it is waiting. Runs take the folders'
  // locks in the order of their device and inode, so the note names the
  // first of the two in that order.
  const std::string waiting = "vellamesh: waiting for another run of vellamesh to finish with " +
                              first_locked(node.program_dir(), node.work_dir()).string() +
                              " (at most 60 s)";
  process second(node.tool());
  EXPECT_TRUE(second.wait_for_error(waiting, seconds(30))) << "the second run did not wait";
  EXPECT_TRUE(second.running()) << "the second run did not wait for the first";
  first.resume();
  const run_outcome first_done = first.wait();
  const run_outcome second_done = second.wait();
  EXPECT_EQ(first_done.signal, 0);
  EXPECT_EQ(first_done.status, 0) << first_done.err;
  EXPECT_EQ(second_done.status, 0) << second_done.err;
  ASSERT_FALSE(second_done.err_lines().empty());
  EXPECT_EQ(second_done.err_lines().front(), waiting);
  EXPECT_EQ(fault::read_state(node).node_rows, 1);  // the probe's row
}

}  // namespace
