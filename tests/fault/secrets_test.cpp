// A run's secrets stay inside it: no run prints any stretch of a private
// key or of a data item's AES key, whether it succeeds or fails, and while
// it runs no other process of its user can read its memory.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "fault/harness.h"
#include "support/database_file.h"
#include "support/process.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using fault::installation;
using test_support::process;
using test_support::run_outcome;
using test_support::seconds;

// A stretch this long (8 bytes in hex) is taken as a piece of a secret.
constexpr std::size_t kStretch = 16;

void run_sql(const fs::path& database, const std::string& sql) {
  EXPECT_NO_THROW(test_support::query_file(database, sql));
}

// The text values of the first column of `query`; none when the database
// or the table is not there.
std::vector<std::string> column(const fs::path& database, const char* query) {
  std::vector<std::string> values;
  if (!fs::is_regular_file(database)) return values;
  try {
    for (const auto& row : test_support::query_file(database, query))
      if (!row.at(0).empty()) values.push_back(row.at(0));
  } catch (const std::runtime_error&) {
  }
  return values;
}

// The working directory's files whose names start with `prefix`
// (secret_key and the secret_key.<time> of pairs set aside).
std::vector<std::string> files_named(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> contents;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(prefix) && entry.is_regular_file())
      contents.push_back(test_support::read_file(entry.path()));
  return contents;
}

std::unordered_set<std::string> stretches_of(const std::string& text) {
  std::unordered_set<std::string> found;
  for (std::size_t at = 0; at + kStretch <= text.size(); ++at)
    found.insert(text.substr(at, kStretch));
  return found;
}

enum class start_state {
  fresh,          // no database, no files
  initialised,    // a node after its first run
  lost_database,  // the files of an initialised node, its database gone
};

struct secret_case {
  const char* name;
  start_state start;
  const char* sql;        // run on the database first, or null
  const char* directory;  // a file of the working directory made a directory, or null
  std::vector<std::string> args;
  int status;
  const char* error;  // part of the error line, or "" for none
  // How many of the last characters of a secret the run shows: a
  // registration prints the end of the key text it stores, and a private
  // key given to --test_add_node by mistake is such a text.
  std::size_t shown_tail = 0;
};

// Owned items with AES keys and IVs of their own, and nodes to place their
// fingers on: the test fill's placements then encrypt address records
// under those keys. The fill's own nodes and item come after them.
const char* const kItemsWithKeys =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4) "
    "INSERT INTO node (ip, port, pubkey) SELECT '10.0.0.' || i, '17001', 'key' || i FROM n; "
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4) "
    "INSERT INTO data_owned (name, originalfilename, key, iv) SELECT 'item' || i, 'f', "
    "lower(hex(randomblob(32))), lower(hex(randomblob(16))) FROM n;";

const std::vector<std::string> kRegisterOwn = {"--test_add_node", "public_key", "self",
                                               "203.0.113.7", "16384"};
const std::vector<std::string> kRegisterSecret = {"--test_add_node", "secret_key", "self",
                                                  "203.0.113.7", "16384"};

// Rows of a table, one case each, as wide as the columns need.
// clang-format off
const secret_case kCases[] = {
    {"first run", start_state::fresh, nullptr, nullptr, {}, 0, ""},
    {"second run", start_state::initialised, nullptr, nullptr, {}, 0, ""},
    {"--generate", start_state::initialised, nullptr, nullptr, {"--generate"}, 0, ""},
    {"arguments not recognised", start_state::initialised, nullptr, nullptr, {"--help", "x"}, 0, ""},
    {"--testrun placing fingers under AES keys", start_state::initialised, kItemsWithKeys, nullptr,
     {"--testrun"}, 0, ""},
    {"registration of a public key", start_state::initialised, nullptr, nullptr, kRegisterOwn, 0, ""},
    // Refused before anything is stored or shown.
    {"registration of a private key", start_state::initialised, nullptr, nullptr, kRegisterSecret, 1,
     "holds a private key"},
    {"a lost database: a new pair, the old files set aside", start_state::lost_database, nullptr,
     nullptr, {}, 0, ""},
    {"a pair removed from the database", start_state::initialised, "DELETE FROM rsa", nullptr, {}, 0,
     ""},
    {"a stored private key with one digit changed", start_state::initialised,
     "UPDATE rsa SET privkey = substr(privkey, 1, 1200) || "
     "(CASE substr(privkey, 1201, 1) WHEN '7' THEN '8' ELSE '7' END) || substr(privkey, 1202)",
     nullptr, {}, 1, "RSA key pair"},
    // The fill's first placement, on node 1 for item 2, meets a key that
    // AES cannot take.
    {"an AES key of 15 bytes", start_state::initialised,
     "INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '17001', 'key1'); "
     "INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.2', '17001', 'key2'); "
     "INSERT INTO data_owned (name, originalfilename, key, iv) "
     "VALUES ('item', 'f', lower(hex(randomblob(15))), lower(hex(randomblob(16)))); "
     "INSERT INTO data_owned (name, originalfilename, key, iv) "
     "VALUES ('item2', 'f', lower(hex(randomblob(15))), lower(hex(randomblob(16))))",
     nullptr, {"--testrun"}, 1, "data id 2"},
    {"a second --testrun", start_state::initialised, "INSERT INTO data_owned (name) VALUES ('name')",
     nullptr, {"--testrun"}, 1, "UNIQUE constraint failed"},
    {"a folder in config.json's place", start_state::initialised, nullptr, "config.json", {}, 0,
     "config.json"},
};
// clang-format on

void prepare(const secret_case& c, const installation& node) {
  if (c.start != start_state::fresh) test_support::copy_node(fault::prototype(), node);
  if (c.start == start_state::lost_database) fs::remove(node.database_path());
  if (c.sql != nullptr) run_sql(node.database_path(), c.sql);
  if (c.directory != nullptr) {
    fs::remove(node.file(c.directory));
    fs::create_directory(node.file(c.directory));
  }
}

// Every stretch of a secret that the node's public texts do not hold too
// (a private key holds its public modulus).
std::set<std::string> secret_stretches(const secret_case& c, const installation& node) {
  std::vector<std::string> secrets = column(node.database_path(), "SELECT privkey FROM rsa");
  for (std::string& key : files_named(node.work_dir(), "secret_key")) secrets.push_back(key);
  for (std::string& key : column(node.database_path(), "SELECT key FROM data_owned"))
    secrets.push_back(key);
  std::string public_texts;
  for (const std::string& key : column(node.database_path(), "SELECT pubkey FROM rsa"))
    public_texts += key + "\n";
  for (const std::string& key : files_named(node.work_dir(), "public_key"))
    public_texts += key + "\n";
  std::set<std::string> stretches;
  for (const std::string& secret : secrets) {
    const std::size_t shown_from = secret.size() - std::min(secret.size(), c.shown_tail);
    for (std::size_t at = 0; at + kStretch <= secret.size(); ++at) {
      const std::string stretch = secret.substr(at, kStretch);
      if (at + kStretch > shown_from) break;
      if (public_texts.find(stretch) == std::string::npos) stretches.insert(stretch);
    }
  }
  return stretches;
}

void run_and_look_for_secrets(const secret_case& c) {
  SCOPED_TRACE(c.name);
  installation node;
  prepare(c, node);
  const run_outcome outcome = test_support::run_vellamesh(node, c.args);
  EXPECT_EQ(outcome.status, c.status) << outcome.err;
  EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
  const std::set<std::string> secrets = secret_stretches(c, node);
  EXPECT_GT(secrets.size(), 1000u) << "the case has secrets to look for";
  const auto printed = stretches_of(outcome.out + "\n" + outcome.err);
  for (const std::string& stretch : secrets)
    EXPECT_EQ(printed.count(stretch), 0u) << stretch << " printed:\n" << outcome.out << outcome.err;
  if (c.shown_tail > 0) {
    const std::string key = test_support::read_file(node.file("secret_key"));
    EXPECT_NE(outcome.out.find(" " + key.substr(key.size() - c.shown_tail) + " "),
              std::string::npos)
        << outcome.out;
  }
}

TEST(SecretsTest, NoRunPrintsAPieceOfASecret) {
  std::vector<std::function<void()>> cases;
  for (const secret_case& c : kCases) cases.emplace_back([&c] { run_and_look_for_secrets(c); });
  fault::run_side_by_side(cases);
}

// Whether a process of the tool's own user can open the memory of the
// process `pid`: a shell that takes the user of unprivileged runs tries.
bool memory_readable_by_its_user(pid_t pid) {
  test_support::launch launch;
  launch.exe = "/bin/sh";
  launch.args = {"-c", ": < \"$0\"", "/proc/" + std::to_string(pid) + "/mem"};
  launch.cwd = "/";
  launch.unprivileged = true;
  return test_support::run(launch).status == 0;
}

TEST(SecretsTest, ARunsMemoryIsClosedToOtherProcessesOfItsUser) {
  installation node;
  test_support::copy_node(fault::prototype(), node);
  node.give_away();
  // Stopped with its key pair loaded.
  auto launch = node.tool({}, node.fault_env("print:load RSA keys:1:stop"));
  launch.unprivileged = true;
  process run(launch);
  ASSERT_TRUE(run.wait_until_stopped(seconds(60)));
  EXPECT_FALSE(memory_readable_by_its_user(run.pid()));
  run.resume();
  const run_outcome outcome = run.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
}

}  // namespace
