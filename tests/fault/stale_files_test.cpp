// Files beside the node's state that are not the node's: the journal of a
// database that was deleted, and the operator's own files with names like
// the tool's temporary files.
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
using test_support::run_outcome;

struct stale_journal {
  const char* name;
  const char* kind;  // what the crashed program left: "journal" or "wal"
  const char* note;  // the tool's one line on standard error
};

const stale_journal kJournals[] = {
    {"a hot rollback journal", "journal",
     "vellamesh: removed vellamesh.db-journal, left by a database that no longer exists"},
    {"a write-ahead log never checkpointed", "wal",
     "vellamesh: removed vellamesh.db-wal, vellamesh.db-shm, left by a database that no longer "
     "exists"},
};

// A program of the node crashed mid-change, then the operator deleted the
// database. The new database must not take in what the old one left.
void run_over_stale_journal(const stale_journal& c) {
  SCOPED_TRACE(c.name);
  installation node;
  test_support::copy_node(fault::prototype(), node);
  const run_outcome crashed =
      test_support::run(fault::helper({"abandon", node.database_path().string(), c.kind}));
  ASSERT_EQ(crashed.out, "abandoned\n") << crashed.err;
  fs::remove(node.database_path());

  const run_outcome outcome = test_support::run_vellamesh(node);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_FALSE(outcome.err_lines().empty());
  EXPECT_EQ(outcome.err_lines().front(), c.note);
  const auto state = fault::read_state(node);
  fault::expect_initialised(state, c.name);  // integrity, and no -journal, -wal or -shm left
  EXPECT_EQ(state.node_rows, 0) << "the new database holds rows of the old one";
  EXPECT_NE(state.pairs, fault::read_state(fault::prototype()).pairs);

  const run_outcome again = test_support::run_vellamesh(node);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(fault::notes(again), std::vector<std::string>{});
}

TEST(StaleJournalTest, ANewDatabaseStartsEmpty) {
  fault::prototype();
  std::vector<std::function<void()>> cases;
  for (const auto& c : kJournals) cases.emplace_back([&c] { run_over_stale_journal(c); });
  fault::run_side_by_side(cases);
}

// Names the tool's clean-up must leave alone: the operator's, including
// ones that a temporary file name without the tool's marker would match.
const char* const kOperatorFiles[] = {
    ".secret_key.backup",
    ".secret_key.abc123",
    ".public_key.old001",
    ".config.json.notes1",
    ".config.json.vellamesh-tmp.toolong",
    "secret_key.vellamesh-tmp.Ab12Cd",
};
const char* const kOperatorProgramFiles[] = {".vellamesh.db.keep01", ".vellamesh.db.Zz9Yy8",
                                             ".vmdb.Qw12Er", ".vm~db.Qw12E", ".vm~dbQw12Er5"};

// What an interrupted run of the tool leaves, which the next run removes.
const char* const kLeftovers[] = {".secret_key.vellamesh-tmp.Ab12Cd",
                                  ".public_key.vellamesh-tmp.000000",
                                  ".config.json.vellamesh-tmp.zZ09aB"};
// The database's temporary name is short; the long form is an earlier
// version's.
const char* const kProgramLeftovers[] = {".vm~dbQw12Er", ".vellamesh.db.vellamesh-tmp.Qw12Er"};

TEST(TemporaryNamesTest, OnlyTheToolsOwnLeftoversAreRemoved) {
  installation node;  // a first run: the database is made, so its leftovers go too
  for (const char* name : kOperatorFiles) test_support::write_file(node.file(name), name);
  for (const char* name : kOperatorProgramFiles)
    test_support::write_file(node.program_dir() / name, name);
  for (const char* name : kLeftovers) test_support::write_file(node.file(name), "part");
  for (const char* name : kProgramLeftovers)
    test_support::write_file(node.program_dir() / name, "part");

  const run_outcome outcome = test_support::run_vellamesh(node);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  for (const char* name : kOperatorFiles)
    EXPECT_EQ(test_support::read_file(node.file(name)), name) << name << " was touched";
  for (const char* name : kOperatorProgramFiles)
    EXPECT_EQ(test_support::read_file(node.program_dir() / name), name) << name << " was touched";
  for (const char* name : kLeftovers) EXPECT_FALSE(fs::exists(node.file(name))) << name;
  for (const char* name : kProgramLeftovers)
    EXPECT_FALSE(fs::exists(node.program_dir() / name)) << name;
}

}  // namespace
