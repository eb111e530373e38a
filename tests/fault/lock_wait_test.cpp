// Another program holds the database's write lock: the tool waits for it,
// for 5 s at most, and then fails clearly, leaving no partial change. A run
// that only reads does not wait at all: the database is in WAL mode.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/node.h"

#include "fault/harness.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

using fault::installation;
using test_support::process;
using test_support::run_outcome;
using test_support::seconds;

enum class operation_kind {
  registration,  // --test_add_node: a read, then an insert
  second_run,    // loads the key pair: reads only
  new_key_pair,  // a node without a key pair: generates and stores one
};

struct lock_case {
  const char* name;
  operation_kind operation;
  const char* mode;  // how the other program locks: "immediate" or "exclusive"
  bool released;     // the lock goes while the run waits, or stays until it ended
};

const lock_case kCases[] = {
    {"registration behind a reserved lock that goes", operation_kind::registration, "immediate",
     true},
    {"registration behind a reserved lock that stays", operation_kind::registration, "immediate",
     false},
    {"registration behind an exclusive lock that goes", operation_kind::registration, "exclusive",
     true},
    {"registration behind an exclusive lock that stays", operation_kind::registration, "exclusive",
     false},
    {"second run beside an exclusive lock", operation_kind::second_run, "exclusive", false},
    {"storing a new key pair behind a reserved lock that goes", operation_kind::new_key_pair,
     "immediate", true},
    {"storing a new key pair behind a reserved lock that stays", operation_kind::new_key_pair,
     "immediate", false},
};

// The engine's wait: a time on the steady clock, which its sleeps never
// outlast (they are cut at the time left).
constexpr std::chrono::microseconds kEngineWait{5'000'000};

const std::string kPeerKey = "30820122300d06092a864886f70d0101010500";

std::vector<std::string> arguments(operation_kind operation) {
  if (operation == operation_kind::registration)
    return {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"};
  return {};
}

void prepare(const installation& node, operation_kind operation) {
  test_support::copy_node(
      operation == operation_kind::new_key_pair ? fault::keyless_prototype() : fault::prototype(),
      node);
  if (operation == operation_kind::registration)
    test_support::write_file(node.file("peer.key"), kPeerKey);
}

// A run that was stopped at the engine's first sleep for the lock, and
// resumed once the lock went.
void expect_succeeded(const lock_case& c, const installation& node, const run_outcome& outcome,
                      const test_support::node_snapshot& before) {
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto state = fault::read_state(node);
  switch (c.operation) {
    case operation_kind::registration: EXPECT_EQ(state.node_rows, 1); break;
    case operation_kind::second_run:
      EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
      break;
    case operation_kind::new_key_pair:
      fault::expect_initialised(state, c.name);
      EXPECT_TRUE(state.secret_key && state.public_key);
      break;
  }
}

// The sleeps the engine asked for in a run, from the fault library's log.
long long slept_microseconds(const std::filesystem::path& log) {
  long long total = 0;
  std::istringstream calls(test_support::read_file(log));
  for (std::string line; std::getline(calls, line);)
    if (line.starts_with("sleep ")) total += std::stoll(line.substr(6));
  return total;
}

void expect_failed(const lock_case& c, const installation& node, const run_outcome& outcome,
                   const test_support::node_snapshot& before, const std::filesystem::path& log,
                   std::chrono::steady_clock::duration took) {
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.signal, 0);
  ASSERT_EQ(outcome.err_lines().size(), 1u) << outcome.err;
  EXPECT_EQ(
      fault::error_line(outcome).rfind("vellamesh: error: database error: database is locked", 0),
      0u)
      << outcome.err;
  // One whole wait of the engine's: the run lasted it at least, and the
  // sleeps asked for fit in it, however long the machine made each one.
  EXPECT_GE(took, kEngineWait);
  EXPECT_GT(slept_microseconds(log), 0);
  EXPECT_LE(slept_microseconds(log), kEngineWait.count());
  // Nothing was changed: no row, no key file, no configuration.
  EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
  const auto state = fault::read_state(node);
  EXPECT_EQ(state.integrity, "ok");
  EXPECT_EQ(state.node_rows, 0);
  EXPECT_EQ(state.pairs.size(), c.operation == operation_kind::new_key_pair ? 0u : 1u);
}

// The other program holds the lock from before the run starts. Where the
// lock goes, the run is stopped at the engine's first sleep for it (so it
// did wait) and resumed once the holder let go; otherwise the holder lets
// go only after the run ended.
void run_behind_lock(const lock_case& c) {
  SCOPED_TRACE(c.name);
  installation node;
  prepare(node, c.operation);
  const auto before = test_support::snapshot(node);
  const std::filesystem::path log = node.program_dir().parent_path() / "calls.log";
  std::vector<std::string> env = node.fault_env(c.released ? "sleep:us:1:stop" : "");
  env.push_back("VELLAMESH_FAULT_LOG=" + log.string());

  process holder(fault::helper({"hold-lock", node.database_path().string(), c.mode}));
  ASSERT_TRUE(holder.wait_for_line("locked", seconds(30)));
  const auto started = std::chrono::steady_clock::now();
  process tool(node.tool(arguments(c.operation), env));
  if (c.released) {
    ASSERT_TRUE(tool.wait_until_stopped(seconds(60))) << "the run did not wait for the lock";
    ::kill(holder.pid(), SIGTERM);
    ASSERT_TRUE(holder.wait_for_line("released", seconds(30)));
    tool.resume();
  }
  const run_outcome outcome = tool.wait();
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(holder.pid(), SIGTERM);
  const run_outcome held = holder.wait();
  EXPECT_EQ(held.status, 0) << held.err;

  if (c.operation == operation_kind::second_run) {
    // Done while the lock was still held, without a single sleep for it.
    expect_succeeded(c, node, outcome, before);
    EXPECT_EQ(slept_microseconds(log), 0);
  } else if (c.released) {
    expect_succeeded(c, node, outcome, before);
  } else {
    expect_failed(c, node, outcome, before, log, took);
  }
}

TEST(LockWaitTest, WaitsForAHeldLockAndFailsCleanlyAfterFiveSeconds) {
  fault::prototype();
  fault::keyless_prototype();
  std::vector<std::function<void()>> cases;
  for (const auto& c : kCases) cases.emplace_back([&c] { run_behind_lock(c); });
  fault::run_side_by_side(cases);
}

}  // namespace

// A handle's wait for a lock another program holds is a time on the steady
// clock, however many threads compete for the processors: counted 1 ms
// sleeps each stretch to what the scheduler makes of them under such a
// load (here 1.2 to 1.7 times the bound), a steady-clock wait by one
// wake-up at most.
TEST(LockWaitTest, AHandlesWaitEndsOnTheSteadyClockBesideBusyThreads) {
  constexpr auto kBound = std::chrono::milliseconds(1000);
  // The quickest of a few waits, so that one late wake-up on a shared
  // machine does not decide; stretched sleeps make every wait late.
  constexpr auto kMargin = std::chrono::milliseconds(150);
  constexpr int kWaits = 3;
  installation node;
  test_support::copy_node(fault::prototype(), node);
  vellamesh::node_options options;
  options.busy_timeout = kBound;
  const vellamesh::node handle = vellamesh::node::open(node.program_dir(), options);
  process holder(fault::helper({"hold-lock", node.database_path().string(), "immediate"}));
  ASSERT_TRUE(holder.wait_for_line("locked", seconds(30)));

  std::atomic<bool> stop{false};
  std::vector<std::jthread> spinning;
  for (unsigned i = 0; i < 16 * std::max(1u, std::thread::hardware_concurrency()); ++i)
    spinning.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int wait = 0; wait < kWaits; ++wait) {
    const auto started = std::chrono::steady_clock::now();
    try {
      handle.update_node_quality(1, true);
      ADD_FAILURE() << "written behind the held lock";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.code(), common::ErrorCode::busy) << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, kBound);
    quickest = std::min(quickest, took);
  }
  stop.store(true);
  spinning.clear();
  EXPECT_LE(quickest, kBound + kMargin)
      << std::chrono::duration_cast<std::chrono::milliseconds>(quickest).count() << " ms";
  ::kill(holder.pid(), SIGTERM);
  EXPECT_EQ(holder.wait().status, 0);
}
