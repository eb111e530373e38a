// Another program holds the database's write lock: the tool waits for it up
// to 5 s and then fails clearly, leaving no partial change. A run that only
// reads does not wait at all: the database is in WAL mode.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault/harness.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

using fault::Installation;
using test_support::Outcome;
using test_support::Process;
using test_support::Seconds;

enum class Operation {
  kRegistration,  // --test_add_node: a read, then an insert
  kSecondRun,     // loads the key pair: reads only
  kNewKeyPair,    // a node without a key pair: generates and stores one
};

struct LockCase {
  const char* name;
  Operation operation;
  const char* mode;  // how the other program locks: "immediate" or "exclusive"
  int hold_seconds;
};

const LockCase kCases[] = {
    {"registration behind a reserved lock, 2 s", Operation::kRegistration, "immediate", 2},
    {"registration behind a reserved lock, 7 s", Operation::kRegistration, "immediate", 7},
    {"registration behind an exclusive lock, 2 s", Operation::kRegistration, "exclusive", 2},
    {"registration behind an exclusive lock, 7 s", Operation::kRegistration, "exclusive", 7},
    {"second run beside an exclusive lock, 7 s", Operation::kSecondRun, "exclusive", 7},
    {"storing a new key pair behind a reserved lock, 2 s", Operation::kNewKeyPair, "immediate", 2},
    {"storing a new key pair behind a reserved lock, 7 s", Operation::kNewKeyPair, "immediate", 7},
};

constexpr Seconds kEngineWait{5};

const std::string kPeerKey = "30820122300d06092a864886f70d0101010500";

std::vector<std::string> arguments(Operation operation) {
  if (operation == Operation::kRegistration)
    return {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"};
  return {};
}

void prepare(const Installation& node, Operation operation) {
  test_support::copy_node(
      operation == Operation::kNewKeyPair ? fault::keyless_prototype() : fault::prototype(), node);
  if (operation == Operation::kRegistration)
    test_support::write_file(node.file("peer.key"), kPeerKey);
}

void expect_succeeded(const LockCase& c, const Installation& node, const Outcome& outcome) {
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // It did wait for the lock rather than fail at once.
  EXPECT_GT(outcome.elapsed.count(), c.hold_seconds - 1.0);
  const auto state = fault::read_state(node);
  switch (c.operation) {
    case Operation::kRegistration:
      EXPECT_EQ(state.node_rows, 1);
      break;
    case Operation::kSecondRun:
      break;
    case Operation::kNewKeyPair:
      fault::expect_initialised(state, c.name);
      EXPECT_TRUE(state.secret_key && state.public_key);
      break;
  }
}

void expect_failed(const LockCase& c, const Installation& node, const Outcome& outcome,
                   const test_support::Snapshot& before) {
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.signal, 0);
  ASSERT_EQ(outcome.err_lines().size(), 1u) << outcome.err;
  EXPECT_EQ(fault::error_line(outcome).rfind("vellamesh: error: database error: database is locked", 0),
            0u)
      << outcome.err;
  // The engine's wait, with room for a loaded machine, and before the lock
  // went (after which the operation would have succeeded).
  EXPECT_GT(outcome.elapsed, kEngineWait - Seconds(0.5));
  EXPECT_LT(outcome.elapsed.count(), c.hold_seconds - 0.2);
  // Nothing was changed: no row, no key file, no configuration.
  EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
  const auto state = fault::read_state(node);
  EXPECT_EQ(state.integrity, "ok");
  EXPECT_EQ(state.node_rows, 0);
  EXPECT_EQ(state.pairs.size(), c.operation == Operation::kNewKeyPair ? 0u : 1u);
}

void run_behind_lock(const LockCase& c) {
  SCOPED_TRACE(c.name);
  Installation node;
  prepare(node, c.operation);
  const auto before = test_support::snapshot(node);

  // A node without a key pair is stopped before it stores the new one and
  // resumed once the lock is held; the other operations start then.
  std::optional<Process> tool;
  if (c.operation == Operation::kNewKeyPair) {
    tool.emplace(node.tool({}, node.fault_env("print:Pubkey=:1:stop")));
    ASSERT_TRUE(tool->wait_until_stopped(Seconds(60)));
  }
  Process holder(fault::helper(
      {"hold-lock", node.database_path().string(), c.mode, std::to_string(c.hold_seconds)}));
  ASSERT_TRUE(holder.wait_for_line("locked", Seconds(10)));
  if (tool) {
    tool->resume();
    tool->mark();
  } else {
    tool.emplace(node.tool(arguments(c.operation)));
  }
  const Outcome outcome = tool->wait();
  const Outcome held = holder.wait();
  EXPECT_EQ(held.status, 0) << held.err;

  if (c.operation == Operation::kSecondRun) {
    // Done while the lock was still held, having changed nothing.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_LT(outcome.elapsed.count(), c.hold_seconds - 0.2);
    EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
  } else if (c.hold_seconds < kEngineWait.count()) {
    expect_succeeded(c, node, outcome);
  } else {
    expect_failed(c, node, outcome, before);
  }
}

TEST(LockWaitTest, WaitsForAHeldLockAndFailsCleanlyAfterFiveSeconds) {
  fault::prototype();
  std::vector<std::function<void()>> cases;
  for (const auto& c : kCases) cases.emplace_back([&c] { run_behind_lock(c); });
  fault::run_side_by_side(cases);
}

}  // namespace
