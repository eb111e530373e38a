// The test's process runner: a child that outlives its deadline is killed
// and the test fails saying so; a child that cannot be waited for, or
// cannot be started, ends the wait at once with a clear report.
#include <signal.h>

#include <stdexcept>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/process.h"

using namespace vellamesh;

namespace {

using test_support::launch;
using test_support::run_outcome;
using test_support::seconds;

launch shell(const std::string& script, seconds deadline = test_support::kProcessDeadline) {
  test_support::launch launch;
  launch.exe = "/bin/sh";
  launch.args = {"-c", script};
  launch.deadline = deadline;
  return launch;
}

TEST(ProcessTest, OutputAndStatusAreCollected) {
  const run_outcome outcome = test_support::run(shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.out, "out\n");
  EXPECT_EQ(outcome.err_lines(), std::vector<std::string>{"err"});
}

TEST(ProcessTest, AChildPastItsDeadlineIsKilledAndReported) {
  run_outcome outcome;
  // The child's own child holds the output open too: the whole group goes.
  // Its first line is awaited, so a slow start is not taken for the kill.
  test_support::process child(shell("echo started; sleep 60 & wait", seconds(0.2)));
  ASSERT_TRUE(child.wait_for_line("started", test_support::kProcessDeadline));
  EXPECT_NONFATAL_FAILURE(outcome = child.wait(),
                          "was still running at its deadline and was killed");
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.out, "started\n");
}

TEST(ProcessTest, AChildReapedElsewhereEndsTheWait) {
  // With SIGCHLD ignored the kernel reaps every child itself, so waitpid
  // finds none (ECHILD).
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  run_outcome outcome;
  EXPECT_NONFATAL_FAILURE(outcome = test_support::run(shell("exit 0")), "was lost");
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_FALSE(outcome.timed_out);
}

TEST(ProcessTest, AProgramThatCannotStartIsAnError) {
  test_support::launch launch;
  launch.exe = "/nonexistent/program";
  try {
    test_support::run(launch);
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot start /nonexistent/program: No such file or directory");
  }
  launch.exe = "/bin/true";
  launch.cwd = "/nonexistent";
  EXPECT_THROW(test_support::run(launch), std::runtime_error);
}

}  // namespace
