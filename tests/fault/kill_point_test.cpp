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

using fault::installation;
using fault::start_state;
using test_support::run_outcome;

struct kill_point {
  const char* where;
  const char* rule;  // VELLAMESH_FAULT: call:path text:occurrence:action
  start_state start;
  bool rerun_generates_keys;  // whether the pair was lost with the kill
};

const kill_point kKillPoints[] = {
    // Database creation: the new file is made under a temporary name.
    {"creating the new database file", "mkstemp:.vm~db:1:kill", start_state::empty, true},
    {"writing the first table", "write:.vm~db:1:kill", start_state::empty, true},
    {"writing the later tables", "write:.vm~db:4:kill", start_state::empty, true},
    {"flushing the new database", "sync:.vm~db:1:kill", start_state::empty, true},
    {"giving the database its name", "rename:.vm~db:1:kill", start_state::empty, true},
    {"just after the database got its name", "rename:.vm~db:1:kill-after", start_state::empty,
     true},
    // Key generation and storing the pair.
    {"generating the key pair", "print:Generating RSA Key pair:1:kill-after", start_state::empty,
     true},
    {"before storing the pair", "print:Pubkey=:1:kill", start_state::empty, true},
    // The pair is stored through the write-ahead log: committed once the
    // log is flushed with its frames, copied into the database when the
    // last connection closes.
    {"storing the pair: log begun", "sync:vellamesh.db-wal:1:kill-after", start_state::empty, true},
    {"storing the pair: before its first frame", "write:vellamesh.db-wal:2:kill",
     start_state::empty, true},
    {"storing the pair: committed in the log", "sync:vellamesh.db-wal:2:kill-after",
     start_state::empty, false},
    {"storing the pair: copying the log into the database", "write:/vellamesh.db$:1:kill",
     start_state::empty, false},
    {"storing the pair: copied, the log not yet removed", "sync:/vellamesh.db$:1:kill-after",
     start_state::empty, false},
    // An older node's database, switched to WAL mode through its rollback
    // journal by the first run that opens it.
    {"switching to WAL: journal flushed", "sync:vellamesh.db-journal:1:kill-after",
     start_state::rollback_journal, false},
    {"switching to WAL: header written", "sync:/vellamesh.db$:1:kill",
     start_state::rollback_journal, false},
    {"switching to WAL: before the journal goes", "unlink:vellamesh.db-journal:1:kill",
     start_state::rollback_journal, false},
    // The key files are written and flushed under temporary names before
    // the pair is stored, and take their names after it.
    {"making secret_key's temporary file", "mkstemp:.secret_key.:1:kill", start_state::empty, true},
    {"writing secret_key", "write:.secret_key.:1:kill", start_state::empty, true},
    {"flushing secret_key", "sync:.secret_key.:1:kill-after", start_state::empty, true},
    {"writing public_key", "write:.public_key.:1:kill", start_state::empty, true},
    {"between storing the pair and the key files", "rename:.secret_key.:1:kill", start_state::empty,
     false},
    {"between the two key files", "rename:.secret_key.:1:kill-after", start_state::empty, false},
    {"just after public_key got its name", "rename:.public_key.:1:kill-after", start_state::empty,
     false},
    {"a new pair over the key files of a lost database, before it is stored",
     "mkstemp:.secret_key.:1:kill", start_state::stale_key_files, true},
    {"a new pair over the key files of a lost database, once it is stored",
     "rename:.secret_key.:1:kill", start_state::stale_key_files, false},
    // Writing config.json.
    {"creating config.json's temporary file", "mkstemp:.config.json.:1:kill-after",
     start_state::without_config, false},
    {"writing config.json", "write:.config.json.:1:kill", start_state::without_config, false},
    {"flushing config.json", "sync:.config.json.:1:kill", start_state::without_config, false},
    {"before config.json gets its name", "rename:.config.json.:1:kill", start_state::without_config,
     false},
    {"just after config.json got its name", "rename:.config.json.:1:kill-after",
     start_state::without_config, false},
};

void kill_and_rerun(const kill_point& point) {
  const std::string where = std::string(point.where) + " (" + point.rule + ")";
  SCOPED_TRACE(where);
  installation node;
  fault::prepare(node, point.start);

  const run_outcome killed = test_support::run_vellamesh(node, {}, node.fault_env(point.rule));
  ASSERT_EQ(killed.signal, SIGKILL) << "the run never reached the point\n"
                                    << killed.out << killed.err;
  fault::expect_whole_files(node, where);

  fault::expect_rerun_makes_it_whole(node, point.rerun_generates_keys, where,
                                     point.start == start_state::rollback_journal);
}

TEST(KillPointTest, NodeEndsInitialisedAfterAKillAtAnyPoint) {
  fault::prototype();  // made once, before the cases share it
  std::vector<std::function<void()>> cases;
  for (const auto& point : kKillPoints) cases.emplace_back([&point] { kill_and_rerun(point); });
  fault::run_side_by_side(cases);
  RecordProperty("kill_points", static_cast<int>(std::size(kKillPoints)));
}

}  // namespace
