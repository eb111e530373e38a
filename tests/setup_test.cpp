// The initialisation sequence as the operator meets it: the built executable
// run in a temporary program directory from another working directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vellamesh/store/database_connection.h"
#include "setup/setup.h"
#include "support/operator_notes.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace fs = std::filesystem;
using common::Value;
using test_support::InitialisedNodeTest;
using test_support::mode_of;
using test_support::NodeTest;
using test_support::read_file;
using test_support::run_outcome;
using test_support::temp_node;

const std::vector<std::string> kGreeting = {"[setup]", "Welcome to the vellamesh setup!"};
const std::vector<std::string> kCreation = {
    "Creating database:", "Creating tables:", "Database created."};
const std::vector<std::string> kConfigNotice = {
    "Generating a configuration file (./config.json) :",
    "IMPORTANT NOTICE!",
    "You need to configure this file with your local IP address",
    "and chose a port for vellamesh!",
    "This IP:PORT combo must be routed to vellamesh from outside.",
};

// The default configuration as operators and the node's service expect it,
// written out apart from the code that writes it.
const std::string kExpectedConfig = R"({
"ip": "127.0.0.1",
"port": 16384,
"unsecure_nick_name": "Alice",
"LISTEN_READ_BYTES": 10000,
"MAX_SIMULTANEOUS_CONNECTIONS": 5,
"LISTEN_TIMEOUT_SECONDS": 5,
"SERVER_SEND_PACKAGE_SIZE": 32768,
"MAX_STORAGE_SPACE_OTHER_MB": 1024,
"SWICHAROO_POLICY": "MAX_DOUBLE",
"Policies are GRANT_ALL, MAX_DOUBLE": "",
"SWICHAROO_MINSIZE_ACCEPT_ALL": 65536,
"SWICHAROO_FILE_MAXSIZE_KB": 32768
}
)";

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<std::string> first_run_lines(const std::string& pub_hex) {
  return concat({kGreeting,
                 {"setup: generate database"},
                 kCreation,
                 {"setup: generate RSA keys", "Generating RSA Key pair, please wait...",
                  "Pubkey= " + pub_hex},
                 kConfigNotice});
}

struct stored_rsa_pair {
  std::string privkey, pubkey;
  std::int64_t rows = 0;
};

stored_rsa_pair stored_pair() {
  const auto rows = db::query_all("SELECT privkey, pubkey FROM rsa");
  stored_rsa_pair pair;
  pair.rows = static_cast<std::int64_t>(rows.size());
  if (!rows.empty()) {
    pair.privkey = std::get<std::string>(rows[0][0]);
    pair.pubkey = std::get<std::string>(rows[0][1]);
  }
  return pair;
}

TEST(FirstRunTest, InitialisesTheNode) {
  const test_support::first_run_result& run = test_support::first_run();
  const temp_node& node = run.node;
  // Read through a copy: the shared first run is never changed.
  temp_node reader;
  test_support::copy_node(node, reader);
  const auto pair = stored_pair();
  reader.deactivate();
  ASSERT_EQ(run.outcome.status, 0) << run.outcome.err;
  EXPECT_EQ(run.outcome.err, test_support::location_line(node.database_path(), pair.pubkey));
  EXPECT_EQ(pair.rows, 1);
  EXPECT_EQ(pair.pubkey.size(), 1100u);
  EXPECT_EQ(run.outcome.out_lines(), first_run_lines(pair.pubkey));

  EXPECT_EQ(read_file(node.work_dir() / "secret_key"), pair.privkey);
  EXPECT_EQ(read_file(node.work_dir() / "public_key"), pair.pubkey);
  EXPECT_EQ(read_file(node.work_dir() / "config.json"), kExpectedConfig);
  EXPECT_EQ(mode_of(node.work_dir() / "secret_key"), 0600u);
  EXPECT_EQ(mode_of(node.database_path()), 0600u);
  EXPECT_EQ(mode_of(node.work_dir() / "public_key"), 0644u);
  EXPECT_FALSE(fs::exists(node.work_dir() / "vellamesh.db"));
  // No temporary files are left beside the written ones.
  EXPECT_EQ(std::distance(fs::directory_iterator(node.work_dir()), fs::directory_iterator()), 3);
}

TEST_F(InitialisedNodeTest, SecondRunLoadsAndChangesNothing) {
  const auto before = test_support::snapshot(node);
  const run_outcome result = test_support::run_vellamesh(node);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out_lines(), concat({kGreeting, {"setup: load RSA keys"}}));
  EXPECT_EQ(test_support::snapshot(node), before);
}

TEST_F(InitialisedNodeTest, RemovedConfigurationIsWrittenAgain) {
  const auto pair = stored_pair();
  fs::remove(node.work_dir() / "config.json");
  const run_outcome result = test_support::run_vellamesh(node);
  EXPECT_EQ(result.out_lines(), concat({kGreeting, {"setup: load RSA keys"}, kConfigNotice}));
  EXPECT_EQ(read_file(node.work_dir() / "config.json"), setup::kDefaultConfig);
  EXPECT_EQ(stored_pair().pubkey, pair.pubkey);
}

TEST_F(InitialisedNodeTest, RemovedKeyFileIsNotRecreated) {
  fs::remove(node.work_dir() / "public_key");
  const run_outcome result = test_support::run_vellamesh(node);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(fs::exists(node.work_dir() / "public_key"));
}

TEST_F(InitialisedNodeTest, EditedConfigurationIsLeftAlone) {
  test_support::write_file(node.work_dir() / "config.json", "not even json");
  const run_outcome result = test_support::run_vellamesh(node);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(node.work_dir() / "config.json"), "not even json");
}

TEST_F(InitialisedNodeTest, RemovedDatabaseMeansANewKeyPairAndNewKeyFiles) {
  // --generate creates the database during start-up, before the greeting.
  const auto old_pub = read_file(node.work_dir() / "public_key");
  fs::remove(node.database_path());
  const run_outcome result = test_support::run_vellamesh(node, {"--generate", "ignored"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto pair = stored_pair();
  EXPECT_NE(pair.pubkey, old_pub);
  EXPECT_EQ(read_file(node.work_dir() / "public_key"), pair.pubkey);
  EXPECT_EQ(read_file(node.work_dir() / "secret_key"), pair.privkey);
  EXPECT_EQ(result.out_lines(),
            concat({kCreation,
                    kGreeting,
                    {"setup: generate RSA keys", "Generating RSA Key pair, please wait...",
                     "Pubkey= " + pair.pubkey}}));
}

TEST_F(InitialisedNodeTest, GenerateOptionOnAnExistingDatabaseSaysNothing) {
  const run_outcome result = test_support::run_vellamesh(node, {"--generate"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out_lines(), concat({kGreeting, {"setup: load RSA keys"}}));
}

TEST_F(NodeTest, UnopenableDatabaseEndsWithItsStatus) {
  fs::create_directory(node.database_path());
  const run_outcome result = test_support::run_vellamesh(node);
  EXPECT_EQ(result.status, 253);
  const auto lines = result.out_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "unable to open database file");
}

TEST_F(NodeTest, ForeignDatabaseFailsClearly) {
  test_support::write_file(node.database_path(), std::string(1024, 'x'));
  const run_outcome result = test_support::run_vellamesh(node);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "vellamesh: error: " + fs::canonical(node.database_path()).string() +
                            " is not a node's database (it is not an SQLite database); move it "
                            "away to make a new node there, or put the node's database back in "
                            "its place\n");
  EXPECT_FALSE(fs::exists(node.work_dir() / "secret_key"));
}

// A VELLAMESH_NODE_DIR that names no folder is one error line before the
// run says or touches anything, with the command line given or not.
TEST_F(InitialisedNodeTest, NodeDirVariableNamingNoFolderIsOneErrorLine) {
  test_support::write_file(node.file("a file"), "x");
  fs::create_symlink(node.work_dir() / "gone", node.file("a link"));
  const std::string names = "vellamesh: error: VELLAMESH_NODE_DIR names ";
  const struct {
    std::string value, error;
  } cases[] = {
      {"", "vellamesh: error: VELLAMESH_NODE_DIR is set but empty; nothing was done\n"},
      {"missing",
       names + node.file("missing").string() + ", which does not exist; nothing was done\n"},
      {"a file", names + node.file("a file").string() +
                     ", which is a regular file, not a folder; nothing was done\n"},
      {"a link", names + node.file("a link").string() +
                     ", which is a symbolic link to a missing file, not a folder; nothing was "
                     "done\n"},
  };
  const auto before = test_support::snapshot(node);
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--generate"},
                                                 {"--test_add_node", "k", "n", "1.2.3.4", "5"}}) {
      SCOPED_TRACE(c.value + (args.empty() ? "" : " " + args[0]));
      const run_outcome result =
          test_support::run_vellamesh(node, args, {"VELLAMESH_NODE_DIR=" + c.value});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.error);
    }
  }
  EXPECT_EQ(test_support::snapshot(node), before);
}

}  // namespace
