// The fatal conditions: each thrown by the library as a FatalCondition with
// its status, console line and database, nothing printed and nothing left
// behind; and, where the tool meets the condition, the tool's exact lines
// on both streams and its exit status.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/keys.h"
#include "vellamesh/store/generate_database.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using text_lines = std::vector<std::string>;
using test_support::run_outcome;
using test_support::temp_node;

const std::string kLoadLine = "Load up public key and insert it into our database:";

// A run of the tool that meets the condition.
struct tool_run {
  text_lines args;
  std::string key_file;  // written as peer.key before the run, when given
  text_lines out;        // the whole standard output
};

struct fatal_case {
  const char* name;
  bool database;                               // the node has a database with its tables
  std::function<void(const temp_node&)> then;  // more state before the call
  std::function<void()> call;
  int status;
  std::string line;
  std::string note;       // after "vellamesh: error: ", before the path
  std::string note_tail;  // after the path, before " (exit status N)"
  bool database_after;    // the database path names a file after the call
  std::optional<tool_run> tool;
};

void database_a_directory(const temp_node& node) { fs::create_directory(node.database_path()); }

const std::vector<fatal_case>& cases() {
  static const std::vector<fatal_case> table = {
      {"a query without a database", false, nullptr,
       [] { database_connection::execute("SELECT 1"); }, -2,
       "The database does not exist. Try using generate_database", "the database does not exist",
       "", false,
       // The key file is read first, as text whatever it holds; the
       // registry test then finds no database.
       tool_run{{"--test_add_node", "peer.key", "n", "1.2.3.4", "5"},
                "text",
                {kLoadLine, "The database does not exist. Try using generate_database"}}},
      {"a registration with a key without a database", false, nullptr, nullptr, -2,
       "The database does not exist. Try using generate_database", "the database does not exist",
       "", false,
       tool_run{{"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"},
                "30820122300d06092a864886f70d01010105000382010f003082010a0282010100c3a1f00d",
                {kLoadLine, "The database does not exist. Try using generate_database"}}},
      // The key pair is stored only after the database is found: no
      // "Pubkey=" line first.
      {"storing a key pair without a database", false, nullptr,
       [] {
         const auto& keys = test_keys::rsa2048();
         database_query::set_rsa(keys.private_key, keys.public_key);
       },
       -2, "The database does not exist. Try using generate_database",
       "the database does not exist", "", false, std::nullopt},
      {"a database that cannot be opened", false, database_a_directory,
       [] { database_connection::get_connection(false); }, -3, "unable to open database file",
       "the database cannot be opened",
       ": unable to open database file (it is a folder, not a database)", true,
       tool_run{{},
                "",
                {"[setup]", "Welcome to the vellamesh setup!", "setup: generate database",
                 "Creating database:", "unable to open database file"}}},
      {"creating the database again", true, nullptr,
       [] { generate_database::create_software_database(); }, -1, "The database already exists.",
       "the database exists already", "", true, std::nullopt},
      {"a key pair asked for where none is stored", true, nullptr,
       [] { database_query::get_rsa_keypair(false); }, -7,
       "#Error: RSA Keypair not found in database!", "the database holds no key pair", "", true,
       std::nullopt},
  };
  return table;
}

std::string expected_note(const fatal_case& c, const fs::path& database) {
  return "error: " + c.note + ": " + database.string() + c.note_tail + " (exit status " +
         std::to_string(c.status & 0xff) + ")";
}

void check_library_call(const fatal_case& c) {
  temp_node node;
  if (c.database) node.create_database();
  if (c.then) c.then(node);
  std::optional<common::FatalCondition> caught;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    c.call();
  } catch (const common::FatalCondition& e) {
    caught = e;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(caught) << "no fatal condition";
  EXPECT_EQ(caught->status(), c.status);
  EXPECT_EQ(caught->line(), c.line);
  EXPECT_EQ(caught->file(), node.database_path());
  EXPECT_EQ(common::fatal_note(*caught), expected_note(c, node.database_path()));
  EXPECT_EQ(fs::exists(node.database_path()), c.database_after);
}

void check_tool_run(const fatal_case& c) {
  temp_node node;
  if (c.database) node.create_database();
  if (c.then) c.then(node);
  if (!c.tool->key_file.empty()) test_support::write_file(node.file("peer.key"), c.tool->key_file);
  const run_outcome run = test_support::run_vellamesh(node, c.tool->args);
  EXPECT_EQ(run.status, c.status & 0xff);
  EXPECT_EQ(run.out_lines(), c.tool->out);
  const fs::path database = fs::canonical(node.program_dir()) / "vellamesh.db";
  EXPECT_EQ(run.err, "vellamesh: " + expected_note(c, database) + "\n");
  EXPECT_EQ(fs::exists(node.database_path()), c.database_after);
}

TEST(FatalConditionTest, EachIsThrownWithItsLineAndTheToolPrintsIt) {
  for (const fatal_case& c : cases()) {
    SCOPED_TRACE(c.name);
    if (c.call) check_library_call(c);
    if (c.tool) check_tool_run(c);
  }
}

TEST(FatalConditionTest, IsNoErrorAndNamesItsConditionAndFile) {
  const common::FatalCondition condition(-2, "line", "/srv/node/vellamesh.db");
  const std::exception& general = condition;
  EXPECT_STREQ(general.what(), "the database does not exist: /srv/node/vellamesh.db");
  EXPECT_EQ(dynamic_cast<const common::Error*>(&general), nullptr);
}

}  // namespace
