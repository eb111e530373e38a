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
using fault::installation;
using test_support::output_target;
using test_support::run_outcome;

enum class run_kind { first, second, registration, registration_without_database };

struct lost_output {
  const char* name;
  output_target output;
  run_kind run;
  int status;
  const char* reason;  // the end of the error line
};

const lost_output kCases[] = {
    {"first run, reader gone", output_target::closed_pipe, run_kind::first, 1, "Broken pipe"},
    {"first run, device full", output_target::full_device, run_kind::first, 1,
     "No space left on device"},
    {"first run, output closed", output_target::closed, run_kind::first, 1, "Bad file descriptor"},
    {"second run, device full", output_target::full_device, run_kind::second, 1,
     "No space left on device"},
    {"registration, reader gone", output_target::closed_pipe, run_kind::registration, 1,
     "Broken pipe"},
    {"registration, output closed", output_target::closed, run_kind::registration, 1,
     "Bad file descriptor"},
    // A fatal condition keeps its status; its line is lost, and said so.
    {"registration without a database, reader gone", output_target::closed_pipe,
     run_kind::registration_without_database, 254, "Broken pipe"},
};

void run_without_output(const lost_output& c) {
  SCOPED_TRACE(c.name);
  installation node;
  if (c.run == run_kind::second || c.run == run_kind::registration)
    test_support::copy_node(fault::prototype(), node);
  std::vector<std::string> args;
  if (c.run == run_kind::registration || c.run == run_kind::registration_without_database) {
    test_support::write_file(node.file("peer.key"), "3082");
    args = {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"};
  }
  const auto before = test_support::snapshot(node);
  auto launch = node.tool(args);
  launch.output = c.output;
  const run_outcome outcome = test_support::run(launch);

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
            c.run == run_kind::registration_without_database ? 2 : 1)
      << outcome.err;
  // The work was done all the same, and whole.
  const auto state = fault::read_state(node);
  switch (c.run) {
    case run_kind::first:
      fault::expect_initialised(state, c.name);
      EXPECT_TRUE(state.secret_key && state.public_key);
      break;
    case run_kind::second:
      EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
      break;
    case run_kind::registration: EXPECT_EQ(state.node_rows, 1); break;
    case run_kind::registration_without_database: EXPECT_FALSE(state.database); break;
  }
}

TEST(OutputTest, LostOutputFailsTheRunAfterItsWork) {
  fault::prototype();
  std::vector<std::function<void()>> cases;
  for (const auto& c : kCases) cases.emplace_back([&c] { run_without_output(c); });
  fault::run_side_by_side(cases);
}

}  // namespace
