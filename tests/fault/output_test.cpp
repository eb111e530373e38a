// Standard output that cannot be written: a pipe whose reader has gone, a
// full device, no descriptor at all. The run never dies of SIGPIPE, still
// finishes what it is doing, and then fails with one line on standard error.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault/harness.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using fault::Installation;
using test_support::Outcome;
using test_support::Output;

enum class Run { kFirst, kSecond, kRegistration, kRegistrationWithoutDatabase };

struct LostOutput {
  const char* name;
  Output output;
  Run run;
  int status;
  const char* reason;  // the end of the error line
};

const LostOutput kCases[] = {
    {"first run, reader gone", Output::kClosedPipe, Run::kFirst, 1, "Broken pipe"},
    {"first run, device full", Output::kFullDevice, Run::kFirst, 1, "No space left on device"},
    {"first run, output closed", Output::kClosed, Run::kFirst, 1, "Bad file descriptor"},
    {"second run, device full", Output::kFullDevice, Run::kSecond, 1, "No space left on device"},
    {"registration, reader gone", Output::kClosedPipe, Run::kRegistration, 1, "Broken pipe"},
    {"registration, output closed", Output::kClosed, Run::kRegistration, 1, "Bad file descriptor"},
    // A fatal condition keeps its status; its line is lost, and said so.
    {"registration without a database, reader gone", Output::kClosedPipe,
     Run::kRegistrationWithoutDatabase, 254, "Broken pipe"},
};

void run_without_output(const LostOutput& c) {
  SCOPED_TRACE(c.name);
  Installation node;
  if (c.run == Run::kSecond || c.run == Run::kRegistration)
    test_support::copy_node(fault::prototype(), node);
  std::vector<std::string> args;
  if (c.run == Run::kRegistration || c.run == Run::kRegistrationWithoutDatabase) {
    test_support::write_file(node.file("peer.key"), "3082");
    args = {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"};
  }
  const auto before = test_support::snapshot(node);
  auto launch = node.tool(args);
  launch.output = c.output;
  const Outcome outcome = test_support::run(launch);

  EXPECT_EQ(outcome.signal, 0) << "killed by a signal";
  EXPECT_EQ(outcome.status, c.status) << outcome.err;
  // The run's own notes come first; the lost output is the last word.
  const auto err = outcome.err_lines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            std::string("vellamesh: error: cannot write to standard output: ") + c.reason);
  EXPECT_EQ(std::count_if(
                err.begin(), err.end(),
                [](const std::string& line) { return line.find("error:") != std::string::npos; }),
            c.run == Run::kRegistrationWithoutDatabase ? 2 : 1)
      << outcome.err;
  // The work was done all the same, and whole.
  const auto state = fault::read_state(node);
  switch (c.run) {
    case Run::kFirst:
      fault::expect_initialised(state, c.name);
      EXPECT_TRUE(state.secret_key && state.public_key);
      break;
    case Run::kSecond:
      EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
      break;
    case Run::kRegistration: EXPECT_EQ(state.node_rows, 1); break;
    case Run::kRegistrationWithoutDatabase: EXPECT_FALSE(state.database); break;
  }
}

TEST(OutputTest, LostOutputFailsTheRunAfterItsWork) {
  fault::prototype();
  std::vector<std::function<void()>> cases;
  for (const auto& c : kCases) cases.emplace_back([&c] { run_without_output(c); });
  fault::run_side_by_side(cases);
}

}  // namespace
