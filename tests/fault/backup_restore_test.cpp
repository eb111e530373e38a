// vellamesh-key restore of a backup in hostile surroundings: beside the log
// of a program that crashed, with the database held or its -shm unusable,
// and killed at points on the way. The node ends as it was or as the
// backup was, and no private key is ever lost.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/node.h"
#include "fault/harness.h"
#include "store/backup.h"
#include "support/database_file.h"
#include "support/files.h"
#include "support/operator_notes.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::process;
using test_support::query_file;
using test_support::read_file;
using test_support::run_outcome;
using test_support::seconds;
using test_support::text_rows;
using text_lines = std::vector<std::string>;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A node folder as scripts/run-node makes it (the tool, its database, key
// files and config.json in one folder), a copy of the first run, and a
// backup of another identity beside it.
class node_folder {
 public:
  node_folder() {
    const test_support::temp_node& from = fault::prototype();
    fs::create_directories(dir_);
    fs::copy_file(from.database_path(), dir_ / "vellamesh.db");
    for (const char* name : {"secret_key", "public_key", "config.json"})
      fs::copy_file(from.file(name), dir_ / name);
    ::chmod((dir_ / "secret_key").c_str(), 0600);
    test_support::copy_program(VELLAMESH_EXECUTABLE, dir_ / "vellamesh");
    old_prv_ = read_file(dir_ / "secret_key");
    old_pub_ = read_file(dir_ / "public_key");

    const fs::path other = root_ / "other.db";
    fs::copy_file(from.database_path(), other);
    const auto& pair = test_keys::other2048();
    const auto prv = rsa_helper::private_key_hex(pair.private_key);
    new_prv_.assign(prv.begin(), prv.end());
    new_pub_ = rsa_helper::public_key_hex(pair.public_key);
    query_file(other, "UPDATE rsa SET privkey = ?, pubkey = ?", {new_prv_, new_pub_});
    backup::write_backup(other, backup_file());
    test_support::write_file(key_file(), new_prv_);
  }

  const fs::path& dir() const { return dir_; }
  fs::path database() const { return dir_ / "vellamesh.db"; }
  fs::path backup_file() const { return root_ / "other.bak"; }
  fs::path key_tool_copy() const { return root_ / "vellamesh-key"; }
  // The other identity's private key as a secret_key file.
  fs::path key_file() const { return root_ / "other.key"; }
  const std::string& old_prv() const { return old_prv_; }
  const std::string& new_prv() const { return new_prv_; }
  const std::string& new_pub() const { return new_pub_; }
  const std::string& old_pub() const { return old_pub_; }

  // Hands everything to user "nobody", with a copy of vellamesh-key that
  // it can run wherever the build folder is, for runs made `unprivileged`.
  void give_away() const {
    test_support::copy_program(VELLAMESH_KEY_EXECUTABLE, key_tool_copy());
    ::chown(root_.c_str(), kNobody, kNogroup);
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      ::lchown(entry.path().c_str(), kNobody, kNogroup);
  }

  test_support::launch restore(std::vector<std::string> env = {}) const {
    return restore_from(backup_file(), std::move(env));
  }
  test_support::launch restore_from(const fs::path& file, std::vector<std::string> env = {}) const {
    test_support::launch launch;
    launch.exe = VELLAMESH_KEY_EXECUTABLE;
    launch.args = {"restore", dir_.string(), file.string()};
    launch.cwd = root_;
    launch.env = std::move(env);
    return launch;
  }
  run_outcome vellamesh() const {
    test_support::launch launch;
    launch.exe = dir_ / "vellamesh";
    launch.cwd = dir_;
    return test_support::run(launch);
  }
  // The stored pairs' private keys, in table order.
  text_lines stored_private_keys() const {
    text_lines keys;
    for (const auto& row : query_file(database(), "SELECT privkey FROM rsa ORDER BY id"))
      keys.push_back(row.at(0));
    return keys;
  }
  // Whether a key file of the folder (set aside or not) holds `prv`.
  bool keeps(const std::string& prv) const {
    for (const std::string& name : test_support::names_in(dir_))
      if ((name == "secret_key" || test_support::is_set_aside_name(name)) &&
          read_file(dir_ / name) == prv)
        return true;
    return false;
  }
  // The folder without the engine's -wal and -shm, which other programs'
  // connections change.
  test_support::node_snapshot files() const {
    auto entries = test_support::snapshot_of(dir_);
    std::erase_if(entries, [](const auto& entry) {
      return entry.first.ends_with("-wal") || entry.first.ends_with("-shm");
    });
    return entries;
  }

 private:
  const test_support::temp_directory temp_{"vellamesh-restore-fault-"};
  const fs::path root_ = fs::canonical(temp_.path());
  const fs::path dir_ = root_ / "node";
  std::string old_prv_, old_pub_, new_prv_, new_pub_;
};

// The node restored from the backup, whole: the engine's check passes, the
// backup's pair alone is stored and in the key files, and the old pair is
// kept in a set-aside file.
void expect_restored(const node_folder& node) {
  EXPECT_EQ(query_file(node.database(), "PRAGMA integrity_check"), (text_rows{{"ok"}}));
  EXPECT_TRUE(node.stored_private_keys() == text_lines{node.new_prv()}) << "the stored pair";
  EXPECT_TRUE(read_file(node.dir() / "secret_key") == node.new_prv()) << "secret_key";
  EXPECT_TRUE(read_file(node.dir() / "public_key") == node.new_pub()) << "public_key";
  EXPECT_TRUE(node.keeps(node.old_prv())) << "the old private key is lost";
}

TEST(BackupRestoreFaultTest, RestoreBesideTheLogOfAProgramThatCrashed) {
  node_folder node;
  // Another program's committed rows, in a log never copied back.
  process crashed(fault::helper({"abandon", node.database().string(), "wal"}));
  ASSERT_TRUE(crashed.wait_for_line("abandoned", seconds(30)));
  crashed.wait();
  ASSERT_GT(fs::file_size(node.database().string() + "-wal"), 0u);

  const run_outcome restore = test_support::run(node.restore());
  ASSERT_EQ(restore.status, 0) << restore.err;
  expect_restored(node);
  EXPECT_EQ(query_file(node.database(), "SELECT count(*) FROM node"), (text_rows{{"0"}}))
      << "the backup's rows, not the log's";
  const run_outcome next = node.vellamesh();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out_lines().back(), "setup: load RSA keys");
  EXPECT_EQ(next.err, test_support::location_line(node.database(), node.new_pub()));
}

struct hindrance {
  const char* name;
  // Sets up what stands in the way; returns the process that holds it, if any.
  std::function<std::unique_ptr<process>(const node_folder&)> set_up;
  // The start of the line after "vellamesh: error: ", restoring the backup
  // and the secret key file.
  std::string backup_error, key_error;
  bool unprivileged = false;
};

// `expected` with the node's database and folder for {db} and {dir}.
std::string filled_in(std::string expected, const node_folder& node) {
  for (const auto& [mark, path] : {std::pair{"{db}", node.database()}, {"{dir}", node.dir()}})
    if (const auto at = expected.find(mark); at != std::string::npos)
      expected.replace(at, 4, path.string());
  return expected;
}

// Whatever stands in the way of a restore, from a backup or from a secret
// key file, is found before the first change: nothing moves, the database
// keeps its pair.
void expect_no_change(const hindrance& c, bool from_backup) {
  SCOPED_TRACE(std::string(c.name) + (from_backup ? ", from a backup" : ", from a key file"));
  node_folder node;
  const auto holder = c.set_up(node);
  const auto before = node.files();
  test_support::launch launch =
      node.restore_from(from_backup ? node.backup_file() : node.key_file());
  if (c.unprivileged) {
    launch.exe = node.key_tool_copy();
    launch.unprivileged = true;
  }
  const run_outcome run = test_support::run(launch);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
  const std::string expected =
      "vellamesh: error: " + filled_in(from_backup ? c.backup_error : c.key_error, node);
  EXPECT_TRUE(run.err_lines()[0].starts_with(expected)) << run.err;
  EXPECT_TRUE(run.err_lines()[0].ends_with("; nothing was changed")) << run.err;
  EXPECT_EQ(node.files(), before) << "key files and database untouched";
  EXPECT_TRUE(node.stored_private_keys() == text_lines{node.old_prv()}) << "the stored pair";
  if (holder) ::kill(holder->pid(), SIGTERM);
}

TEST(BackupRestoreFaultTest, AFailedRestoreChangesNothing) {
  const hindrance cases[] = {
      {"the database locked by another program throughout",
       [](const node_folder& node) {
         auto holder = std::make_unique<process>(
             fault::helper({"hold-lock", node.database().string(), "immediate"}));
         EXPECT_TRUE(holder->wait_for_line("locked", seconds(30)));
         return holder;
       },
       "cannot restore into {db}: it stayed locked by another program for 5 s",
       "cannot restore into {db}: database error: database is locked"},
      {"a folder in the place of the database's -shm",
       [](const node_folder& node) {
         fs::create_directory(node.database().string() + "-shm");
         return std::unique_ptr<process>();
       },
       "cannot restore into {db}: attempt to write a readonly database (the database and its "
       "-wal and -shm must be files this user can write)",
       "cannot restore into {db}: database error: attempt to write a readonly database"},
  };
  std::vector<std::function<void()>> runs;
  for (const auto& c : cases)
    for (const bool from_backup : {true, false})
      runs.emplace_back([&c, from_backup] { expect_no_change(c, from_backup); });
  fault::run_side_by_side(runs);
}

// Which open of the node's database a restore from the backup makes last
// before its last open of the backup, the one it copies from: read from the
// fault library's log of a run on a copy of the node.
int last_database_open_before_the_copy() {
  const node_folder counted;
  const fs::path log = counted.dir().parent_path() / "calls.log";
  const run_outcome run = test_support::run(
      counted.restore({"LD_PRELOAD=" VELLAMESH_FAULT_INJECT, "VELLAMESH_FAULT_LOG=" + log.string(),
                       "ASAN_OPTIONS=verify_asan_link_order=0"}));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> calls = test_support::lines(read_file(log));
  const auto copy =
      std::find(calls.rbegin(), calls.rend(), "open " + counted.backup_file().string());
  return static_cast<int>(std::count(copy, calls.rend(), "open " + counted.database().string()));
}

// The backup replaced by another, of the node's own pair, after the
// restore read it and before it copies it: the restore refuses, and the
// node is never left with the database of one pair and the key files of
// the other.
TEST(BackupRestoreFaultTest, ABackupReplacedWhileARestoreReadsItChangesNothing) {
  const int nth = last_database_open_before_the_copy();
  ASSERT_GE(nth, 1) << "the restore opens the node's database before it copies the backup";
  node_folder node;
  const fs::path own_pair = node.dir().parent_path() / "own.bak";
  backup::write_backup(node.database(), own_pair);
  const auto before = node.files();
  process restore(
      node.restore({"LD_PRELOAD=" VELLAMESH_FAULT_INJECT,
                    "VELLAMESH_FAULT=open:/vellamesh.db$:" + std::to_string(nth) + ":stop",
                    "ASAN_OPTIONS=verify_asan_link_order=0"}));
  ASSERT_TRUE(restore.wait_until_stopped(seconds(60)));
  fs::rename(own_pair, node.backup_file());
  restore.resume();
  const run_outcome run = restore.wait();
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
  EXPECT_EQ(run.err_lines()[0], "vellamesh: error: " + node.backup_file().string() +
                                    " changed while the restore read it; nothing was changed");
  EXPECT_EQ(node.files(), before) << "key files and database untouched";
  EXPECT_TRUE(node.stored_private_keys() == text_lines{node.old_prv()}) << "the stored pair";
}

// As after one run with sudo in a folder of the node's user: the restore
// as that user cannot set aside root's secret_key, and finds so first.
TEST(BackupRestoreFaultTest, ARestoreThatCannotSetAsideASecretKeyOfRootsChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another user";
  const hindrance root_owned{
      "a secret_key of root's in a folder of the node's user",
      [](const node_folder& node) {
        node.give_away();
        ::chown((node.dir() / "secret_key").c_str(), 0, 0);
        return std::unique_ptr<process>();
      },
      "cannot set aside secret_key (it holds another key and belongs to another user): chmod: "
      "Operation not permitted",
      "cannot set aside secret_key (it holds another key and belongs to another user): chmod: "
      "Operation not permitted",
      true};
  for (const bool from_backup : {true, false}) expect_no_change(root_owned, from_backup);
}

// A handle's backup waits for a lock as its other calls do: at most the
// handle's own bound, and then fails busy with nothing written. A reader
// of a WAL database waits only for a recovery of the log.
TEST(BackupFaultTest, AHandlesBackupWaitsAtMostItsOwnBusyTimeout) {
  constexpr std::chrono::milliseconds kBound{100};
  node_folder folder;
  const vellamesh::node handle =
      vellamesh::node::open(folder.dir(), {.config_file = {}, .busy_timeout = kBound});
  process holder(fault::helper({"hold-recovery", folder.database().string()}));
  ASSERT_TRUE(holder.wait_for_line("locked", seconds(30)));
  const fs::path destination = folder.dir().parent_path() / "held.bak";

  const auto start = std::chrono::steady_clock::now();
  try {
    handle.backup(destination);
    ADD_FAILURE() << "backed up under another program's lock";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.code(), common::ErrorCode::busy) << e.what();
    EXPECT_EQ(std::string(e.what()), "cannot back up " + folder.database().string() +
                                         ": it stayed locked by another program for 100 ms");
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kBound);
  // The engine's default wait is 5 s.
  EXPECT_LT(waited, std::chrono::seconds(4));
  EXPECT_FALSE(fs::exists(destination));
  ::kill(holder.pid(), SIGTERM);
  EXPECT_TRUE(holder.wait_for_line("released", seconds(30)));
  handle.backup(destination);
  EXPECT_EQ(backup::read_backup(destination).pubkey, folder.old_pub());
}

struct kill_point {
  const char* where;
  const char* rule;  // VELLAMESH_FAULT: call:path text:occurrence:action
  bool from_backup = true;
};

const kill_point kKillPoints[] = {
    {"before the backup's first page reaches the log", "write:vellamesh.db-wal:1:kill"},
    {"with part of the backup in the log", "write:vellamesh.db-wal:6:kill"},
    {"the backup committed in the log, the key files not yet moved",
     "sync:vellamesh.db-wal:2:kill-after"},
    {"secret_key set aside, public_key not", "rename:secret_key -> :1:kill-after"},
    {"the old key files set aside, the new ones not yet named", "rename:.secret_key.:1:kill"},
    {"between the new key files", "rename:.secret_key.:1:kill-after"},
    {"copying the log into the database", "write:/vellamesh.db$:3:kill"},
    {"from a key file, before the pair reaches the log", "write:vellamesh.db-wal:1:kill", false},
    {"from a key file, the pair committed, the key files not yet moved",
     "rename:secret_key -> :1:kill", false},
    {"from a key file, secret_key set aside, public_key not", "rename:secret_key -> :1:kill-after",
     false},
    {"from a key file, between the new key files", "rename:.secret_key.:1:kill-after", false},
};

// A restore killed at `point`: the database is whole and holds the old
// pair with its key files, or the backup's; no private key is lost; the
// restore run again completes it.
void kill_and_restore_again(const kill_point& point) {
  const std::string where = std::string(point.where) + " (" + point.rule + ")";
  SCOPED_TRACE(where);
  node_folder node;
  const fs::path from = point.from_backup ? node.backup_file() : node.key_file();
  const run_outcome killed = test_support::run(node.restore_from(
      from, {"LD_PRELOAD=" VELLAMESH_FAULT_INJECT, std::string("VELLAMESH_FAULT=") + point.rule,
             "ASAN_OPTIONS=verify_asan_link_order=0"}));
  ASSERT_EQ(killed.signal, SIGKILL) << "the run never reached the point\n" << killed.err;

  EXPECT_EQ(query_file(node.database(), "PRAGMA integrity_check"), (text_rows{{"ok"}}));
  const text_lines stored = node.stored_private_keys();
  EXPECT_TRUE(stored == text_lines{node.old_prv()} || stored == text_lines{node.new_prv()});
  if (stored == text_lines{node.old_prv()}) {
    EXPECT_TRUE(read_file(node.dir() / "secret_key") == node.old_prv() &&
                read_file(node.dir() / "public_key") == node.old_pub())
        << "the old database without its key files";
  }
  EXPECT_TRUE(node.keeps(node.old_prv())) << "the old private key is lost";

  const run_outcome again = test_support::run(node.restore_from(from));
  EXPECT_EQ(again.status, 0) << again.err;
  expect_restored(node);
}

TEST(BackupRestoreFaultTest, ARestoreKilledAtAnyPointLosesNoPair) {
  fault::prototype();
  test_keys::other2048();
  std::vector<std::function<void()>> cases;
  for (const auto& point : kKillPoints)
    cases.emplace_back([&point] { kill_and_restore_again(point); });
  fault::run_side_by_side(cases);
}

}  // namespace
