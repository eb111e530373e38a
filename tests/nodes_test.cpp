#include <unistd.h>

#include <cctype>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/database_query.h"
#include "support/rows.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
namespace fs = std::filesystem;
using common::Row;
using common::Value;
using test_support::capture_stdout;
using test_support::DatabaseTest;
using test_support::integer;
using test_support::last_id;
using test_support::NodeTest;
using test_support::run_outcome;
using test_support::run_vellamesh;
using test_support::text;
using test_support::write_file;

// Registration treats the key as opaque text, so any fixed text serves.
const std::string kKey =
    "30820122300d06092a864886f70d01010105000382010f003082010a0282010100c3a1f00d";
const std::string kLoadLine = "Load up public key and insert it into our database:";

std::vector<std::string> insert_lines(const std::string& ip, const std::string& key) {
  return {"INSERT new node:  " + ip + " " + key.substr(key.size() - 20) + " str str",
          "INSERT NODE rsa end: " + key.substr(0, 12)};
}

std::vector<Row> node_rows() {
  return db::query_all(
      "SELECT ip, port, pubkey, connection_tries, connection_fails, last_connection_unixtime "
      "FROM node ORDER BY id");
}

Row fresh_row(const std::string& ip, const std::string& port, const std::string& key) {
  return {text(ip), text(port), text(key), integer(0), integer(0), integer(0)};
}

std::int64_t add_row(const std::string& ip, const std::string& port, const std::string& key) {
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)", {ip, port, key});
  return last_id("node");
}

// ---- The registration command, as the operator runs it ----

class NodeRegistrationTest : public DatabaseTest {
 protected:
  run_outcome add_node(const std::string& key_file, const std::string& ip,
                       const std::string& port) {
    return run_vellamesh(node, {"--test_add_node", key_file, "peer", ip, port});
  }
  std::string key_file(const std::string& contents, const std::string& name = "peer.key") {
    write_file(node.work_dir() / name, contents);
    return name;
  }
};

TEST_F(NodeRegistrationTest, RegistersANodeOnce) {
  const auto file = key_file(kKey);
  std::vector<std::string> first = {kLoadLine};
  for (const auto& line : insert_lines("10.0.0.7", kKey)) first.push_back(line);

  const run_outcome once = add_node(file, "10.0.0.7", "17001");
  EXPECT_EQ(once.status, 0);
  // Only notes on standard error, no error.
  for (const auto& line : test_support::lines(once.err))
    EXPECT_TRUE(line.starts_with("vellamesh: ") && !line.starts_with("vellamesh: error")) << line;
  EXPECT_EQ(once.out_lines(), first);

  const run_outcome twice = add_node(file, "10.0.0.7", "17001");
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.out_lines(), std::vector<std::string>{kLoadLine});

  EXPECT_EQ(node_rows(), (std::vector<Row>{fresh_row("10.0.0.7", "17001", kKey)}));
  // The command ends the run: the initialisation sequence did not follow.
  EXPECT_FALSE(fs::exists(node.work_dir() / "config.json"));
}

TEST_F(NodeRegistrationTest, SameKeyUnderAnotherPortIsAnotherNode) {
  const auto file = key_file(kKey);
  ASSERT_EQ(add_node(file, "10.0.0.7", "17001").status, 0);
  const run_outcome other = add_node(file, "10.0.0.7", "17002");
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out_lines().size(), 3u);
  EXPECT_EQ(node_rows(), (std::vector<Row>{fresh_row("10.0.0.7", "17001", kKey),
                                           fresh_row("10.0.0.7", "17002", kKey)}));
}

TEST_F(NodeRegistrationTest, LineEndingsBecomeLineFeedsAndNothingElseChanges) {
  const struct {
    std::string file;
    std::string stored;
  } cases[] = {
      {kKey, kKey},
      {kKey + "\n", kKey + "\n"},
      {kKey + "\r\n", kKey + "\n"},
      {" " + kKey + "\r\nsecond\rthird\r\r\n", " " + kKey + "\nsecond\nthird\n\n"},
  };
  for (const auto& c : cases) {
    db::update("DELETE FROM node");
    const run_outcome run = add_node(key_file(c.file), "10.0.0.7", "17001");
    EXPECT_EQ(run.status, 0) << c.stored;
    EXPECT_EQ(node_rows(), (std::vector<Row>{fresh_row("10.0.0.7", "17001", c.stored)}));
  }
}

TEST_F(NodeRegistrationTest, TrailingLineFeedMakesAnotherKey) {
  ASSERT_EQ(add_node(key_file(kKey, "bare.key"), "10.0.0.7", "17001").status, 0);
  ASSERT_EQ(add_node(key_file(kKey + "\n", "lf.key"), "10.0.0.7", "17001").status, 0);
  EXPECT_EQ(node_rows().size(), 2u);
  EXPECT_TRUE(dq::node_exists("10.0.0.7", "17001", kKey));
  EXPECT_TRUE(dq::node_exists("10.0.0.7", "17001", kKey + "\n"));
}

class RegistrationWithoutDatabaseTest : public NodeTest {};

// With a key file and no database the run is fatal: see
// fatal_condition_test.cpp.
TEST_F(RegistrationWithoutDatabaseTest, UnreadableKeyFileFailsBeforeTheDatabaseIsLookedFor) {
  const std::vector<std::string> args = {"--test_add_node", "peer.key", "peer", "10.0.0.7",
                                         "17001"};
  const run_outcome missing_key = run_vellamesh(node, args);
  EXPECT_EQ(missing_key.status, 1);
  EXPECT_EQ(missing_key.out_lines(), std::vector<std::string>{kLoadLine});
  EXPECT_FALSE(fs::exists(node.database_path()));
}

TEST_F(NodeRegistrationTest, UnreadableKeyFileFailsWithoutInserting) {
  fs::create_directory(node.work_dir() / "a-directory");
  write_file(node.work_dir() / "locked.key", kKey);
  fs::permissions(node.work_dir() / "locked.key", fs::perms::none);
  const struct {
    std::string file;
    std::string reason;
    bool needs_permissions;
  } cases[] = {
      {"missing.key", "No such file or directory", false},
      {"a-directory", "Is a directory", false},
      {"locked.key", "Permission denied", true},
  };
  for (const auto& c : cases) {
    if (c.needs_permissions && ::geteuid() == 0) continue;  // root reads every file
    const run_outcome run = add_node(c.file, "10.0.0.7", "17001");
    EXPECT_NE(run.status, 0) << c.file;
    EXPECT_EQ(run.out_lines(), std::vector<std::string>{kLoadLine}) << c.file;
    // Named by its absolute path: the operator sees where the tool looked.
    const std::string where = (fs::canonical(node.work_dir()) / c.file).string();
    EXPECT_NE(run.err.find("cannot read key file \"" + where + "\": " + c.reason),
              std::string::npos)
        << run.err;
  }
  EXPECT_TRUE(node_rows().empty());
}

// ---- Registry operations ----

class NodeRegistryTest : public DatabaseTest {};

TEST_F(NodeRegistryTest, InsertNodePrintsKeyEndsAndSkipsKnownNodes) {
  const struct {
    std::string key;
    std::string tail;
    std::string head;
  } cases[] = {
      {kKey, kKey.substr(kKey.size() - 20), kKey.substr(0, 12)},
      {"short", "short", "short"},
      // Characters, not bytes: a two-byte character is never cut in half.
      {"\xc3\xa9" + std::string(19, 'a') + "\xc3\xa9", std::string(19, 'a') + "\xc3\xa9",
       "\xc3\xa9" + std::string(11, 'a')},
  };
  for (const auto& c : cases) {
    const std::string out = capture_stdout([&] { dq::insert_node("10.0.0.7", "17001", c.key); });
    EXPECT_EQ(out, "INSERT new node:  10.0.0.7 " + c.tail +
                       " str str\nINSERT NODE rsa end: " + c.head + "\n");
    EXPECT_EQ(capture_stdout([&] { dq::insert_node("10.0.0.7", "17001", c.key); }), "");
  }
  EXPECT_EQ(node_rows().size(), std::size(cases));
}

TEST_F(NodeRegistryTest, LookupsTellNoResultFromZero) {
  const auto first = add_row("10.0.0.7", "17001", kKey);
  add_row("10.0.0.7", "17001", kKey);  // a duplicate left by a concurrent writer
  EXPECT_EQ(dq::get_nodeid("10.0.0.7", "17001", kKey), first);
  EXPECT_TRUE(dq::node_exists("10.0.0.7", "17001", kKey));

  const struct {
    std::string ip, port, key;
  } misses[] = {
      {"10.0.0.8", "17001", kKey},
      {"10.0.0.7", "17002", kKey},
      {"10.0.0.7", "17001", kKey.substr(0, kKey.size() - 1) + "e"},
      {"10.0.0.7", "17001", kKey + "\n"},
  };
  for (const auto& m : misses) {
    EXPECT_EQ(dq::get_nodeid(m.ip, m.port, m.key), 0) << m.ip << " " << m.port;
    EXPECT_FALSE(dq::node_exists(m.ip, m.port, m.key));
  }

  const auto data = dq::get_node_data(first);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->ip, "10.0.0.7");
  EXPECT_EQ(data->port, "17001");
  EXPECT_EQ(data->pubkey, kKey);
  EXPECT_EQ(dq::get_node_data(99), std::nullopt);
  EXPECT_EQ(dq::get_node_data(0), std::nullopt);
}

TEST_F(NodeRegistryTest, NodeDataReadsNullColumnsAsEmptyText) {
  db::insert("INSERT INTO node (ip) VALUES ('10.0.0.7')");
  const auto data = dq::get_node_data(1);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->ip, "10.0.0.7");
  EXPECT_EQ(data->port, "");
  EXPECT_EQ(data->pubkey, "");
}

// The own address comes from config.json in the working directory.
class RandomNodeTest : public NodeRegistryTest {
 protected:
  static void write_config(const std::string& port_json) {
    write_file("config.json", "{\n\"ip\": \"127.0.0.1\",\n\"port\": " + port_json + "\n}\n");
  }
  std::int64_t add_validated(const std::string& ip, const std::string& port) {
    const auto id = add_row(ip, port, kKey);
    dq::update_node_quality(id, true);
    return id;
  }
};

TEST_F(RandomNodeTest, NeverChoosesTheNodeItself) {
  for (const std::string port_json : {"16384", "\"16384\""}) {
    db::update("DELETE FROM node");
    write_config(port_json);
    add_validated("127.0.0.1", "16384");
    add_validated("127.0.0.1", "16384");
    EXPECT_EQ(dq::get_random_node_id(true), std::nullopt) << port_json;
    EXPECT_EQ(dq::get_random_node_id(false), std::nullopt) << port_json;
  }
}

TEST_F(RandomNodeTest, ExcludesOnlyBothEqualAndUnvalidatedNodes) {
  const struct {
    std::string ip, port;
    bool validated;
    bool chosen_among_validated;
  } candidates[] = {
      {"127.0.0.1", "16385", true, true},   // own IP, other port
      {"10.0.0.1", "16384", true, true},    // own port, other IP
      {"10.0.0.1", "17000", false, false},  // never reached
  };
  for (const std::string port_json : {"16384", "\"16384\""}) {
    write_config(port_json);
    for (const auto& c : candidates) {
      db::update("DELETE FROM node");
      add_validated("127.0.0.1", "16384");
      const auto id = c.validated ? add_validated(c.ip, c.port) : add_row(c.ip, c.port, kKey);
      // The self row is the only other choice, so a broken exclusion shows
      // up within a few draws.
      for (int draw = 0; draw < 8; ++draw) {
        EXPECT_EQ(dq::get_random_node_id(false), id) << c.ip << ":" << c.port << " " << port_json;
        EXPECT_EQ(dq::get_random_node_id(true),
                  c.chosen_among_validated ? std::optional(id) : std::nullopt)
            << c.ip << ":" << c.port << " " << port_json;
      }
    }
  }
}

TEST_F(NodeRegistryTest, RandomChoiceNeedsTheConfigurationFile) {
  add_row("10.0.0.7", "17001", kKey);
  EXPECT_THROW(dq::get_random_node_id(false), common::Error);
}

}  // namespace
