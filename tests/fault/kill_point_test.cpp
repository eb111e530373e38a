// A first run killed with SIGKILL at one point, then run again: the node
// must end initialised from whatever mix of files the killed run left.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault/harness.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

using fault::Installation;
using fault::Start;
using test_support::Outcome;

struct KillPoint {
  const char* where;
  const char* rule;  // VELLAMESH_FAULT: call:path text:occurrence:action
  Start start;
  bool rerun_generates_keys;  // whether the pair was lost with the kill
};

const KillPoint kKillPoints[] = {
    // Database creation: the new file is made under a temporary name.
    {"creating the new database file", "mkstemp:.vellamesh.db.:1:kill", Start::kEmpty, true},
    {"writing the first table", "write:.vellamesh.db.:1:kill", Start::kEmpty, true},
    {"writing the later tables", "write:.vellamesh.db.:4:kill", Start::kEmpty, true},
    {"flushing the new database", "sync:.vellamesh.db.:1:kill", Start::kEmpty, true},
    {"giving the database its name", "rename:.vellamesh.db.:1:kill", Start::kEmpty, true},
    {"just after the database got its name", "rename:.vellamesh.db.:1:kill-after", Start::kEmpty,
     true},
    // Key generation and storing the pair.
    {"generating the key pair", "print:Generating RSA Key pair:1:kill-after", Start::kEmpty, true},
    {"before storing the pair", "print:Pubkey=:1:kill", Start::kEmpty, true},
    {"storing the pair: journal flushed", "sync:vellamesh.db-journal:2:kill-after", Start::kEmpty,
     true},
    {"storing the pair: database written", "sync:/vellamesh.db$:1:kill", Start::kEmpty, true},
    {"storing the pair: before the commit ends", "unlink:vellamesh.db-journal:1:kill",
     Start::kEmpty, true},
    // The key files are written and flushed under temporary names before
    // the pair is stored, and take their names after it.
    {"making secret_key's temporary file", "mkstemp:.secret_key.:1:kill", Start::kEmpty, true},
    {"writing secret_key", "write:.secret_key.:1:kill", Start::kEmpty, true},
    {"flushing secret_key", "sync:.secret_key.:1:kill-after", Start::kEmpty, true},
    {"writing public_key", "write:.public_key.:1:kill", Start::kEmpty, true},
    {"between storing the pair and the key files", "rename:.secret_key.:1:kill", Start::kEmpty,
     false},
    {"between the two key files", "rename:.secret_key.:1:kill-after", Start::kEmpty, false},
    {"just after public_key got its name", "rename:.public_key.:1:kill-after", Start::kEmpty,
     false},
    {"a new pair over the key files of a lost database, before it is stored",
     "mkstemp:.secret_key.:1:kill", Start::kStaleKeyFiles, true},
    {"a new pair over the key files of a lost database, once it is stored",
     "rename:.secret_key.:1:kill", Start::kStaleKeyFiles, false},
    // Writing config.json.
    {"creating config.json's temporary file", "mkstemp:.config.json.:1:kill-after",
     Start::kWithoutConfig, false},
    {"writing config.json", "write:.config.json.:1:kill", Start::kWithoutConfig, false},
    {"flushing config.json", "sync:.config.json.:1:kill", Start::kWithoutConfig, false},
    {"before config.json gets its name", "rename:.config.json.:1:kill", Start::kWithoutConfig,
     false},
    {"just after config.json got its name", "rename:.config.json.:1:kill-after",
     Start::kWithoutConfig, false},
};

void kill_and_rerun(const KillPoint& point) {
  const std::string where = std::string(point.where) + " (" + point.rule + ")";
  SCOPED_TRACE(where);
  Installation node;
  fault::prepare(node, point.start);

  const Outcome killed = test_support::run_vellamesh(node, {}, node.fault_env(point.rule));
  ASSERT_EQ(killed.signal, SIGKILL) << "the run never reached the point\n" << killed.out << killed.err;
  fault::expect_whole_files(node, where);

  fault::expect_rerun_makes_it_whole(node, point.rerun_generates_keys, where);
}

TEST(KillPointTest, NodeEndsInitialisedAfterAKillAtAnyPoint) {
  fault::prototype();  // made once, before the cases share it
  std::vector<std::function<void()>> cases;
  for (const auto& point : kKillPoints) cases.emplace_back([&point] { kill_and_rerun(point); });
  fault::run_side_by_side(cases);
  RecordProperty("kill_points", static_cast<int>(std::size(kKillPoints)));
}

}  // namespace
