// The node's database format as each program that opens the live node
// meets it: the tool's run, the key tool and a node handle upgrade an
// earlier form in place, saying so once (the handle says nothing), and
// refuse a later release's file leaving the folder as it was; a handle
// never serves a file of another node put in its database's place.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/node.h"
#include "vellamesh/store/database_query/database_query.h"
#include "common/paths.h"
#include "support/database_file.h"
#include "support/files.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace dq = database_query;
namespace fs = std::filesystem;
using common::ErrorCode;
using test_support::query_file;
using test_support::run_outcome;
using test_support::temp_node;
using test_support::text_rows;

constexpr std::array<const char*, 5> kIndexes = {"finger_dataid", "finger_nodeid_dataid",
                                                 "node_ip_port", "address_dataid", "folder_pubkey"};
constexpr std::array<const char*, 7> kTables = {"node",    "data_owned", "data_shared", "finger",
                                                "address", "folder",     "rsa"};

// A form an earlier, unstamped release left a node's database in.
struct earlier_form {
  const char* what;
  bool indexes;
  bool wal;
};

void PrintTo(const earlier_form& form, std::ostream* out) { *out << form.what; }

constexpr std::array<earlier_form, 4> kEarlierForms = {{
    {"TablesInRollbackMode", false, false},
    {"TablesInWalMode", false, true},
    {"TablesAndIndexesInRollbackMode", true, false},
    {"TablesAndIndexesInWalMode", true, true},
}};

// The node's database at `file` put back into `form`: this release's tables
// are the earlier ones, so only the stamp and the indexes go.
void make_earlier(const fs::path& file, const earlier_form& form) {
  std::string sql = "PRAGMA application_id = 0; PRAGMA user_version = 0;";
  if (!form.indexes)
    for (const char* index : kIndexes) sql += std::string(" DROP INDEX ") + index + ";";
  query_file(file, sql);
  query_file(file, form.wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
}

void make_newer(const fs::path& file) {
  query_file(file, "PRAGMA user_version = 2; PRAGMA journal_mode = DELETE");
}

// application_id and user_version.
text_rows stamp_of(const fs::path& file) {
  return query_file(file, "SELECT * FROM pragma_application_id, pragma_user_version");
}
const text_rows kCurrentStamp = {{"1447841107", "1"}};

// Every row of the seven tables, by row id.
std::map<std::string, text_rows> rows_of(const fs::path& file) {
  std::map<std::string, text_rows> rows;
  for (const char* table : kTables)
    rows[table] =
        query_file(file, std::string("SELECT rowid, * FROM ") + table + " ORDER BY rowid");
  return rows;
}

std::string upgrade_note(const fs::path& file) {
  return "vellamesh: upgraded the node's database " + paths::shown(file) +
         " from format version 0 to 1";
}

std::string newer_error(const fs::path& file) {
  return "vellamesh: error: " + paths::shown(file) +
         " is of format version 2, a later release's: this release knows versions up to 1";
}

// `lines` without those in `left_out`.
std::vector<std::string> without(std::vector<std::string> lines,
                                 const std::set<std::string>& left_out) {
  std::erase_if(lines, [&](const std::string& line) { return left_out.contains(line); });
  return lines;
}

const std::string kWalSwitchNote =
    "vellamesh: switched the database to write-ahead logging (WAL), so that other programs of "
    "the node can read and write it at the same time";

// The tool's run, as its operator starts it.

class ToolUpgradeTest : public test_support::InitialisedNodeTest,
                        public ::testing::WithParamInterface<earlier_form> {};

TEST_P(ToolUpgradeTest, TheRunUpgradesOnceKeepingEveryRowAndConsoleLine) {
  const fs::path database = node.database_path();
  const run_outcome as_current = test_support::run_vellamesh(node);
  ASSERT_EQ(as_current.status, 0) << as_current.err;
  make_earlier(database, GetParam());
  const auto rows = rows_of(database);

  const run_outcome run = test_support::run_vellamesh(node);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, as_current.out);
  const auto notes = run.err_lines();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), upgrade_note(database)), 1) << run.err;
  EXPECT_EQ(without(notes, {upgrade_note(database), kWalSwitchNote}), as_current.err_lines());
  EXPECT_EQ(stamp_of(database), kCurrentStamp);
  EXPECT_EQ(rows_of(database), rows);

  const run_outcome again = test_support::run_vellamesh(node);
  EXPECT_EQ(again.err, as_current.err) << "a second run upgraded again";
}

INSTANTIATE_TEST_SUITE_P(Forms, ToolUpgradeTest, ::testing::ValuesIn(kEarlierForms),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

class ToolFormatTest : public test_support::InitialisedNodeTest {};

// A file of a later release, or another program's, changes nothing of the
// folder: the run refuses it before it makes config.json or a key file.
TEST_F(ToolFormatTest, ANewerOrForeignDatabaseIsRefusedBeforeAnyFileChanges) {
  const fs::path database = node.database_path();
  fs::remove(node.file("config.json"));
  fs::remove(node.file("secret_key"));
  fs::remove(node.file("public_key"));
  const fs::path kept = node.work_dir() / "current.db";
  fs::copy_file(database, kept);
  const struct {
    const char* sql;
    std::string error;
  } cases[] = {
      {"PRAGMA user_version = 2", newer_error(database)},
      {"PRAGMA application_id = 1128353869",
       "vellamesh: error: " + paths::shown(database) +
           " is not a node's database: its application_id 1128353869 is another program's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    fs::copy_file(kept, database, fs::copy_options::overwrite_existing);
    query_file(database, c.sql);
    const auto before = test_support::snapshot(node);
    const run_outcome run = test_support::run_vellamesh(node);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err_lines(), std::vector<std::string>{c.error});
    EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
  }
}

// The key tool on a node folder.

class KeyToolFormatTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::copy_first_run_into_folder(dir_, VELLAMESH_EXECUTABLE); }
  run_outcome key_tool(const std::vector<std::string>& args) const {
    test_support::launch launch;
    launch.exe = VELLAMESH_KEY_EXECUTABLE;
    launch.args = args;
    launch.cwd = dir_;
    return test_support::run(launch);
  }

  const test_support::temp_directory temp_{"vellamesh-format-test-"};
  const fs::path dir_ = fs::canonical(temp_.path());
  const fs::path database_ = dir_ / "vellamesh.db";
  const test_support::temp_directory outside_{"vellamesh-format-backups-"};
};

TEST_F(KeyToolFormatTest, ARestoreUpgradesAnEarlierFormOnceAndKeepsTheNode) {
  for (const earlier_form& form : kEarlierForms) {
    SCOPED_TRACE(form.what);
    make_earlier(database_, form);
    const auto rows = rows_of(database_);
    const run_outcome run = key_tool({"restore", ".", "secret_key"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto notes = run.err_lines();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front(), upgrade_note(database_));
    EXPECT_EQ(std::count(notes.begin(), notes.end(), upgrade_note(database_)), 1);
    EXPECT_EQ(stamp_of(database_), kCurrentStamp);
    EXPECT_EQ(rows_of(database_), rows);
  }
}

TEST_F(KeyToolFormatTest, ANewerDatabaseIsRefusedByRestoreAndBackup) {
  const fs::path backup = outside_.path() / "node.backup";
  ASSERT_EQ(key_tool({"backup", ".", backup.string()}).status, 0);
  make_newer(database_);
  const auto before = test_support::snapshot_of(dir_);
  const std::vector<std::vector<std::string>> commands = {
      {"restore", ".", "secret_key"},
      {"restore", ".", backup.string()},
      {"backup", ".", (outside_.path() / "new.backup").string()}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.back());
    const run_outcome run = key_tool(command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err_lines(), std::vector<std::string>{newer_error(database_)});
    EXPECT_EQ(test_support::changed_files(before, test_support::snapshot_of(dir_)),
              std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(outside_.path() / "new.backup"));
}

// The node handle.

// A node folder holding only a database, copied from the shared first run.
class HandleFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(test_support::first_run().node.database_path(), database_);
  }

  const test_support::temp_directory dir_{"vellamesh-format-handle-"};
  const fs::path folder_ = fs::canonical(dir_.path());
  const fs::path database_ = folder_ / "vellamesh.db";
};

TEST_F(HandleFormatTest, OpenUpgradesEachEarlierFormSilently) {
  const std::string key =
      query_file(database_, "SELECT pubkey FROM rsa ORDER BY id LIMIT 1").at(0).at(0);
  for (const earlier_form& form : kEarlierForms) {
    SCOPED_TRACE(form.what);
    make_earlier(database_, form);
    const auto rows = rows_of(database_);
    std::vector<std::string> notes;
    note::set_sink([&notes](std::string_view line) { notes.emplace_back(line); });
    std::optional<std::string> served;
    const std::string out = test_support::capture_stdout([&] {
      const node handle = node::open(folder_);
      served = handle.public_key();
    });
    note::set_sink({});
    EXPECT_EQ(out, "");
    EXPECT_EQ(notes, std::vector<std::string>{});
    EXPECT_EQ(served, key);
    EXPECT_EQ(stamp_of(database_), kCurrentStamp);
    EXPECT_EQ(rows_of(database_), rows);
  }
}

TEST_F(HandleFormatTest, OpenRefusesANewerDatabaseAndLeavesItAlone) {
  make_newer(database_);
  const std::string bytes = test_support::read_file(database_);
  try {
    node::open(folder_);
    ADD_FAILURE() << "opened a newer format";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::newer_format);
    EXPECT_EQ("vellamesh: error: " + std::string(e.what()), newer_error(database_));
  }
  EXPECT_EQ(test_support::read_file(database_), bytes);
  EXPECT_EQ(test_support::names_in(folder_), std::vector<std::string>{"vellamesh.db"});
}

// Two services started at once on an earlier node: both open it, and it is
// upgraded once, every row kept.
TEST_F(HandleFormatTest, TwoProcessesOpeningAnEarlierNodeAtOnceBothSucceed) {
  for (const earlier_form& form : kEarlierForms) {
    SCOPED_TRACE(form.what);
    make_earlier(database_, form);
    const auto rows = rows_of(database_);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::array<pid_t, 2> children{};
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        char byte;
        (void)::read(go[0], &byte, 1);  // returns when the parent closes its end
        try {
          node::open(folder_).nodes();
          ::_exit(0);
        } catch (const common::Error& e) {
          ::_exit(10 + static_cast<int>(e.code()));
        } catch (...) {
          ::_exit(3);
        }
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(stamp_of(database_), kCurrentStamp);
    EXPECT_EQ(rows_of(database_), rows);
  }
}

// Two nodes of two identities, each a folder with its database.
class IdentityGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_node(first, test_keys::rsa2048());
    make_node(other, test_keys::other2048());
    elsewhere.activate();
  }
  static void make_node(temp_node& node, const rsa_helper::key_pair& pair) {
    node.activate();
    node.create_database();
    test_support::capture_stdout([&] { dq::set_rsa(pair.private_key, pair.public_key); });
    node.deactivate();
  }

  temp_node first{false};
  temp_node other{false};
  temp_node elsewhere{false};
};

TEST_F(IdentityGuardTest, AnotherNodesFileIsNeverServedAndTheNodesOwnRestoreIs) {
  constexpr int kThreads = 8;
  const fs::path database = first.database_path();
  const fs::path kept_first = first.program_dir() / "first.db";
  const fs::path restored = first.program_dir() / "restored.db";
  ASSERT_EQ(::link(database.c_str(), kept_first.c_str()), 0);
  const node handle = node::open(first.program_dir());
  handle.backup(restored);
  // The other node's file, as its own folder names it after the swap.
  const fs::path others = other.program_dir() / "kept.db";
  ASSERT_EQ(::link(other.database_path().c_str(), others.c_str()), 0);
  const std::string others_bytes = test_support::read_file(others);
  const auto others_rows = rows_of(others);
  const std::string peer = rsa_helper::public_key_hex(test_keys::rsa4096().public_key);

  std::atomic<std::size_t> phase{0};  // 0: the node's file, 1: another node's, 2: its restore
  std::array<std::atomic<long>, 3> calls{};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::array<std::map<std::string, long>, 3> failures;  // by phase, code
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (long i = 0; !stop.load(); ++i) {
        const std::size_t now = phase.load();
        try {
          handle.register_peer(peer, "p" + std::to_string(now) + "." + std::to_string(t),
                               std::to_string(i));
          handle.nodes();
        } catch (const common::Error& e) {
          const std::lock_guard lock(mutex);
          ++failures[now][std::string(common::to_string(e.code()))];
        } catch (...) {
          const std::lock_guard lock(mutex);
          ++failures[now]["uncoded"];
        }
        calls[now].fetch_add(1);
      }
    });
  const auto wait_for_calls = [&](std::size_t in_phase) {
    while (calls[in_phase].load() < 8 * kThreads) std::this_thread::yield();
  };
  const auto began_in = [](const fs::path& file, int in_phase) {
    return query_file(file, "SELECT COUNT(*) FROM node WHERE ip LIKE 'p" +
                                std::to_string(in_phase) + ".%'")
        .at(0)
        .at(0);
  };
  wait_for_calls(0);
  fs::rename(other.database_path(), database);
  phase.store(1);
  wait_for_calls(1);
  fs::rename(restored, database);
  phase.store(2);
  wait_for_calls(2);
  stop.store(true);
  threads.clear();

  // A call that began before a swap may find either file: it fails, or
  // runs on the file it began on.
  for (const auto& by_code : {failures[0], failures[1]})
    for (const auto& [code, count] : by_code) EXPECT_EQ(code, "other_node") << count;
  EXPECT_GT(failures[1]["other_node"], 0);
  EXPECT_EQ(failures[2], (std::map<std::string, long>{}));
  EXPECT_EQ(test_support::read_file(others), others_bytes);
  EXPECT_EQ(rows_of(others), others_rows);
  EXPECT_NE(began_in(database, 2), "0");
  EXPECT_EQ(began_in(kept_first, 2), "0");
}

TEST_F(IdentityGuardTest, TheRefusalNamesTheFileAndLastsWhileItIsThere) {
  const fs::path database = first.database_path();
  const node handle = node::open(first.program_dir());
  fs::rename(other.database_path(), database);
  for (int call = 0; call < 2; ++call) {
    try {
      handle.nodes();
      ADD_FAILURE() << "served another node";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::other_node);
      EXPECT_EQ(std::string(e.what()),
                paths::shown(database) +
                    " now holds another node than the one this handle serves; no call serves it "
                    "until the node is opened again");
    }
  }
  // Opened again, the handle serves the node now there.
  EXPECT_EQ(node::open(first.program_dir()).public_key(),
            rsa_helper::public_key_hex(test_keys::other2048().public_key));
}

}  // namespace
