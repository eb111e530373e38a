// A run that holds a private key in memory must not leave it in a core
// file, however it is made to dump (SIGQUIT, Ctrl-\).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fault/harness.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using fault::installation;
using test_support::process;
using test_support::run_outcome;
using test_support::seconds;

// The soft and hard core size limits of a process, as /proc shows them.
std::string core_limits_of(pid_t pid) {
  const std::string title = "Max core file size";
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind(title, 0) != 0) continue;
    std::istringstream fields(line.substr(title.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST(CoreDumpTest, ARunWithItsKeyPairInMemoryCannotDump) {
  installation node;
  // Started with dumps allowed, stopped once the new pair exists.
  auto launch = node.tool({}, node.fault_env("print:Pubkey=:1:stop"));
  launch.core_dumps = true;
  process run(launch);
  ASSERT_TRUE(run.wait_until_stopped(seconds(60)));
  EXPECT_EQ(core_limits_of(run.pid()), "0 0");

  ::kill(run.pid(), SIGQUIT);
  run.resume();
  const run_outcome outcome = run.wait();
  EXPECT_EQ(outcome.signal, SIGQUIT);
  EXPECT_FALSE(outcome.core_dumped);
  for (const auto& dir : {node.work_dir(), node.program_dir()})
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().rfind("core", 0), std::string::npos)
          << entry.path();
}

}  // namespace
