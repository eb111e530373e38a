// The database's files as the operator may find them: a rollback-journal
// database another program is writing, a node its user may only read, a
// name beside the database taken by something else, a database that goes
// between the check and the open. Each run either does its work or ends
// with one line that names the file and says what is wrong with it.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault/harness.h"
#include "support/database_file.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using fault::installation;
using test_support::process;
using test_support::run_outcome;
using test_support::seconds;

const std::vector<std::string> kRegistration = {"--test_add_node", "peer.key", "peer", "10.0.0.7",
                                                "17001"};
const std::string kPeerKey = "30820122300d06092a864886f70d0101010500";

std::string journal_mode(const installation& node) {
  return test_support::query_file(node.database_path(), "PRAGMA journal_mode").at(0).at(0);
}

long long slept_microseconds(const fs::path& log) {
  long long total = 0;
  std::istringstream calls(test_support::read_file(log));
  for (std::string line; std::getline(calls, line);)
    if (line.starts_with("sleep ")) total += std::stoll(line.substr(6));
  return total;
}

std::string database_of(const installation& node) {
  return fs::canonical(node.program_dir()).string() + "/vellamesh.db";
}

// ---- the switch to WAL mode beside a writer ----

// The engine answers a switch that meets another program's reserved lock
// with "database is locked" at once, without its busy wait.
struct switch_case {
  const char* name;
  bool released;  // the writer lets go while the run waits, or only after it
};

void switch_beside_writer(const switch_case& c) {
  SCOPED_TRACE(c.name);
  installation node;
  fault::prepare(node, fault::start_state::rollback_journal);
  const fs::path log = node.program_dir().parent_path() / "calls.log";
  std::vector<std::string> env = node.fault_env(c.released ? "sleep:us:1:stop" : "");
  env.push_back("VELLAMESH_FAULT_LOG=" + log.string());

  process writer(fault::helper({"hold-lock", node.database_path().string(), "immediate"}));
  ASSERT_TRUE(writer.wait_for_line("locked", seconds(30)));
  const auto started = std::chrono::steady_clock::now();
  process tool(node.tool({}, env));
  if (c.released) {
    ASSERT_TRUE(tool.wait_until_stopped(seconds(60))) << "the switch did not wait";
    ::kill(writer.pid(), SIGTERM);
    ASSERT_TRUE(writer.wait_for_line("released", seconds(30)));
    tool.resume();
  }
  const run_outcome outcome = tool.wait();
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(writer.pid(), SIGTERM);
  EXPECT_EQ(writer.wait().status, 0);

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  if (c.released) {
    EXPECT_EQ(fault::notes(outcome), std::vector<std::string>{fault::kWalSwitchNote});
    EXPECT_EQ(journal_mode(node), "wal");
    return;
  }
  // The whole wait of 5 s on the steady clock, its sleeps cut to fit in it,
  // then the run goes on in the old mode, and the next run switches.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_GT(slept_microseconds(log), 0);
  EXPECT_LE(slept_microseconds(log), 5'000'000);
  EXPECT_EQ(fault::notes(outcome),
            std::vector<std::string>{
                "vellamesh: warning: could not switch " + database_of(node) +
                " to write-ahead logging (WAL): another program held it throughout the wait of "
                "5 s; it keeps its rollback journal for now, and a later run switches it"});
  EXPECT_EQ(journal_mode(node), "delete");
  const run_outcome later = test_support::run_vellamesh(node);
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(fault::notes(later), std::vector<std::string>{fault::kWalSwitchNote});
  EXPECT_EQ(journal_mode(node), "wal");
}

TEST(WalSwitchBesideWriterTest, WaitsForTheWriterOrGoesOnInTheOldMode) {
  fault::prototype();
  const switch_case cases[] = {{"the writer lets go during the wait", true},
                               {"the writer holds on throughout", false}};
  std::vector<std::function<void()>> runs;
  for (const auto& c : cases) runs.emplace_back([&c] { switch_beside_writer(c); });
  fault::run_side_by_side(runs);
}

// ---- a node its user may only read ----

struct read_only_case {
  const char* name;
  fs::perms database_mode;
  fs::perms folder_mode;
  bool log_left;  // an empty -wal, as a crashed reader may leave one
  // The registration's error line after the second run, or "" when the
  // registration is made once the database may be written again (mode
  // 0600, folder 0700) and what the read-only run left stops nothing.
  std::string registration_error;
};

void expect_reads_then_writes(const read_only_case& c) {
  SCOPED_TRACE(c.name);
  installation node;
  test_support::copy_node(fault::prototype(), node);
  test_support::write_file(node.file("peer.key"), kPeerKey);
  if (c.log_left) test_support::write_file(node.database_path().string() + "-wal", "");
  node.give_away();
  fs::permissions(node.database_path(), c.database_mode);
  fs::permissions(node.program_dir(), c.folder_mode);

  auto second = node.tool();
  second.unprivileged = true;
  const run_outcome read = test_support::run(second);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out_lines(),
            (std::vector<std::string>{"[setup]", "Welcome to the vellamesh setup!",
                                      "setup: load RSA keys"}));

  auto registration = node.tool(kRegistration);
  registration.unprivileged = true;
  if (!c.registration_error.empty()) {
    const run_outcome refused = test_support::run(registration);
    EXPECT_EQ(refused.status, 1);
    std::string expected = c.registration_error;
    expected.replace(expected.find("{db}"), 4, database_of(node));
    expected.replace(expected.find("{folder}"), 8, fs::canonical(node.program_dir()).string());
    EXPECT_EQ(fault::error_line(refused), expected);
  }
  fs::permissions(node.program_dir(), fs::perms(0700));
  fs::permissions(node.database_path(), fs::perms(0600));
  const run_outcome written = test_support::run(registration);
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(fault::read_state(node).node_rows, 1);
}

TEST(ReadOnlyNodeTest, LoadsAndLeavesNothingThatStopsAWriter) {
  fault::prototype();
  const std::string refused_in_folder =
      "vellamesh: error: database error: attempt to write a readonly database (in \"INSERT INTO "
      "node (ip, port, pubkey) VALUES(?, ?, ?)\") on {db}: its folder {folder} may not be written "
      "by this user, and the engine must make vellamesh.db-wal and -shm there to change the "
      "database";
  const read_only_case cases[] = {
      {"a database its owner may only read", fs::perms(0444), fs::perms(0700), false, ""},
      {"a folder its user may only read", fs::perms(0600), fs::perms(0500), false,
       refused_in_folder},
      {"a folder and a database its user may only read", fs::perms(0400), fs::perms(0500), false,
       ""},
      {"a folder its user may only read, with an empty log", fs::perms(0600), fs::perms(0500), true,
       ""},
  };
  std::vector<std::function<void()>> runs;
  for (const auto& c : cases) runs.emplace_back([&c] { expect_reads_then_writes(c); });
  fault::run_side_by_side(runs);
}

// A run that may only read the node's folder serves an earlier release's
// database as it is: no upgrade, no note, nothing changed. (One in rollback
// mode there fails at the run's switch to WAL, as a current one does.)
TEST(ReadOnlyNodeTest, AnEarlierFormatIsReadAsItIsFromAFolderThatMayOnlyBeRead) {
  installation node;
  test_support::copy_node(fault::prototype(), node);
  test_support::query_file(node.database_path(),
                           "PRAGMA application_id = 0; PRAGMA user_version = 0");
  node.give_away();
  fs::permissions(node.program_dir(), fs::perms(0500));
  const auto before = test_support::snapshot(node);
  auto run = node.tool();
  run.unprivileged = true;
  const run_outcome read = test_support::run(run);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.err.find("upgraded"), std::string::npos) << read.err;
  fs::permissions(node.program_dir(), fs::perms(0700));
  EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
}

// An earlier version's reader left the -wal and -shm read-only: the next
// writer mends them, once, and says so.
TEST(ReadOnlyNodeTest, AWriterMendsWhatAnEarlierReaderLeftReadOnly) {
  installation node;
  test_support::copy_node(fault::prototype(), node);
  test_support::write_file(node.file("peer.key"), kPeerKey);
  node.give_away();
  fs::permissions(node.database_path(), fs::perms(0444));
  auto second = node.tool();
  second.unprivileged = true;
  ASSERT_EQ(test_support::run(second).status, 0);
  for (const char* suffix : {"-wal", "-shm"})
    fs::permissions(node.database_path().string() + suffix, fs::perms(0444));
  fs::permissions(node.database_path(), fs::perms(0600));

  auto registration = node.tool(kRegistration);
  registration.unprivileged = true;
  const run_outcome written = test_support::run(registration);
  EXPECT_EQ(written.status, 0) << written.err;
  ASSERT_FALSE(written.err_lines().empty());
  EXPECT_EQ(written.err_lines().front(),
            "vellamesh: let vellamesh.db-wal, vellamesh.db-shm be written by its owner again: a "
            "run that could only read the database had left it read-only, and no change could "
            "have been made");
  EXPECT_EQ(fault::read_state(node).node_rows, 1);
}

// ---- names beside the database taken by something else ----

struct taken_name_case {
  const char* name;
  const char* suffix;
  std::function<void(const fs::path&)> make;
  std::string error;  // after "vellamesh: error: database error: "
};

TEST(TakenNameTest, TheErrorNamesTheFileAndWhatIsThere) {
  const std::string query = " (in \"SELECT name FROM sqlite_master WHERE type = 'table'\") on {db}";
  const taken_name_case cases[] = {
      {"a folder as the log", "-wal", [](const fs::path& p) { fs::create_directory(p); },
       "unable to open database file" + query +
           ": {db}-wal is a folder, in the place of the database's log: move it away"},
      {"a FIFO as the shared index", "-shm", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       "disk I/O error" + query +
           ": {db}-shm is a FIFO, in the place of the database's shared index: move it away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installation node;
    test_support::copy_node(fault::prototype(), node);
    c.make(node.database_path().string() + c.suffix);
    const run_outcome outcome = test_support::run_vellamesh(node);
    EXPECT_EQ(outcome.status, 1);
    std::string expected = "vellamesh: error: database error: " + c.error;
    for (auto at = expected.find("{db}"); at != std::string::npos; at = expected.find("{db}"))
      expected.replace(at, 4, database_of(node));
    EXPECT_EQ(fault::error_line(outcome), expected);
  }
}

// A database deleted between the check that it exists and the engine's
// open is a database that does not exist, as one deleted before the check.
TEST(DatabaseGoneTest, ADatabaseDeletedBeforeItsOpenIsMissing) {
  installation node;
  test_support::copy_node(fault::prototype(), node);
  process tool(node.tool({}, node.fault_env("open:vellamesh.db$:1:stop")));
  ASSERT_TRUE(tool.wait_until_stopped(seconds(60)));
  fs::remove(node.database_path());
  tool.resume();
  const run_outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 254) << outcome.err;
  EXPECT_EQ(outcome.out_lines().back(), "The database does not exist. Try using generate_database");
}

}  // namespace
