// The look-up indexes made with the database: which exist, that the fixed
// statements use them, and that with them every look-up gives the rows a
// full table scan gives, in the same (table) order.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/database_query.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
using common::Params;
using common::Row;
using common::Value;
using test_support::DatabaseTest;

std::string text_of(const Value& v) { return std::get<std::string>(v); }

TEST_F(DatabaseTest, TheLookUpIndexesAndNoOtherSchemaObjects) {
  const auto rows = db::query_all(
      "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
      "ORDER BY rowid");
  std::vector<std::string> objects;
  for (const Row& row : rows)
    objects.push_back(text_of(row[0]) + " " + text_of(row[1]) + " " + text_of(row[2]));
  EXPECT_EQ(objects, (std::vector<std::string>{
                         "table node node", "table data_owned data_owned",
                         "table data_shared data_shared", "table finger finger",
                         "table address address", "table folder folder", "table rsa rsa",
                         "index finger_dataid finger", "index finger_nodeid_dataid finger",
                         "index node_ip_port node", "index address_dataid address",
                         "index folder_pubkey folder"}));
  const auto columns = [](const std::string& index) {
    std::vector<std::string> names;
    for (const Row& row : db::query_all("PRAGMA index_info(" + index + ")"))
      names.push_back(text_of(row[2]));
    return names;
  };
  EXPECT_EQ(columns("finger_dataid"), (std::vector<std::string>{"dataid"}));
  EXPECT_EQ(columns("finger_nodeid_dataid"), (std::vector<std::string>{"nodeid", "dataid"}));
  EXPECT_EQ(columns("node_ip_port"), (std::vector<std::string>{"ip", "port"}));
  EXPECT_EQ(columns("address_dataid"), (std::vector<std::string>{"dataid"}));
  EXPECT_EQ(columns("folder_pubkey"), (std::vector<std::string>{"pubkey"}));
  EXPECT_EQ(db::query_one("PRAGMA journal_mode"), Value(std::string("wal")));
}

struct PlanCase {
  std::string statement;  // as the data-access code runs it
  Params params;
  std::string index;
};

TEST_F(DatabaseTest, TheFixedLookUpsUseTheirIndexes) {
  const Value n = std::int64_t{1};
  const Value s = std::string("x");
  const std::vector<PlanCase> cases = {
      {"SELECT COUNT(*) FROM finger WHERE dataid = ?", {n}, "finger_dataid"},
      {"SELECT id FROM finger WHERE dataid = ?", {n}, "finger_dataid"},
      {"SELECT id, nodeid, dataid, data_version FROM finger WHERE dataid = ? AND data_version < ?",
       {n, n}, "finger_dataid"},
      {"SELECT id, nodeid, data_version, connection_tries, connection_fails, "
       "last_connection_unixtime FROM finger WHERE dataid = ?",
       {n}, "finger_dataid"},
      {"DELETE FROM finger WHERE dataid = ?", {n}, "finger_dataid"},
      {"SELECT id FROM finger WHERE nodeid = ? AND dataid = ?", {n, n}, "finger_nodeid_dataid"},
      {"SELECT id FROM node WHERE ip = ? AND port = ? AND pubkey = ?", {s, s, s}, "node_ip_port"},
      {"SELECT encrypted_address FROM address WHERE dataid = ? ", {n}, "address_dataid"},
      {"SELECT folderid FROM folder WHERE pubkey = ? ", {s}, "folder_pubkey"},
  };
  for (const auto& c : cases) {
    std::string plan;
    for (const Row& row : db::query_all("EXPLAIN QUERY PLAN " + c.statement, c.params))
      plan += text_of(row.back()) + "; ";
    EXPECT_NE(plan.find("INDEX " + c.index + " ("), std::string::npos) << c.statement << ": " << plan;
  }
}

// Rows written in an interleaved order, with repeated (node, item) pairs and
// repeated (ip, port) under several keys; each indexed look-up must give
// what the same statement gives with the index bypassed (NOT INDEXED), and
// that in ascending id.
TEST_F(DatabaseTest, IndexedLookUpsGiveTheTableScanRowsInTableOrder) {
  std::mt19937 random(7);
  {
    auto connection = db::get_connection();
    db::Transaction transaction(connection);
    for (int i = 0; i < 400; ++i) {
      const std::int64_t nodeid = 1 + static_cast<std::int64_t>(random() % 7);
      const std::int64_t dataid = 1 + static_cast<std::int64_t>(random() % 5);
      connection.run("INSERT INTO finger (nodeid, dataid) VALUES (?, ?)", {nodeid, dataid});
      connection.run("INSERT INTO address (pubkey, dataid, encrypted_address) VALUES (?, ?, ?)",
                     {std::string("k"), dataid, std::string("e").append(std::to_string(i))});
    }
    for (int i = 0; i < 60; ++i)
      connection.run("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)",
                     {std::string("10.0.0.").append(std::to_string(random() % 3)),
                      std::to_string(17000 + random() % 2),
                      std::string("key").append(std::to_string(random() % 4))});
    for (int i = 0; i < 20; ++i)
      connection.run("INSERT INTO folder (pubkey) VALUES (?)", {std::string("pub").append(std::to_string(i % 8))});
    transaction.commit();
  }
  const auto scan = [](const std::string& statement, const Params& params) {
    std::vector<std::int64_t> ids;
    for (const Row& row : db::query_all(statement, params)) ids.push_back(std::get<std::int64_t>(row[0]));
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << statement;
    return ids;
  };
  for (std::int64_t dataid = 0; dataid <= 6; ++dataid) {
    const auto ids = scan("SELECT id FROM finger NOT INDEXED WHERE dataid = ?", {dataid});
    EXPECT_EQ(dq::get_all_fingers(dataid), ids);
    EXPECT_EQ(dq::get_number_of_fingers(dataid), static_cast<std::int64_t>(ids.size()));
    std::vector<std::string> addresses;
    for (const Row& row : db::query_all(
             "SELECT encrypted_address FROM address NOT INDEXED WHERE dataid = ? ORDER BY id",
             {dataid}))
      addresses.push_back(text_of(row[0]));
    EXPECT_EQ(dq::get_encrypted_addresses(dataid), addresses);
    for (std::int64_t nodeid = 0; nodeid <= 8; ++nodeid) {
      const auto pair = scan("SELECT id FROM finger NOT INDEXED WHERE nodeid = ? AND dataid = ?",
                             {nodeid, dataid});
      EXPECT_EQ(dq::get_finger_id(nodeid, dataid), pair.empty() ? 0 : pair.front());
    }
  }
  for (int ip = 0; ip < 4; ++ip)
    for (int port = 17000; port < 17003; ++port)
      for (int key = 0; key < 5; ++key) {
        const Params triple = {"10.0.0." + std::to_string(ip), std::to_string(port),
                               "key" + std::to_string(key)};
        const auto ids =
            scan("SELECT id FROM node NOT INDEXED WHERE ip = ? AND port = ? AND pubkey = ?", triple);
        EXPECT_EQ(dq::get_nodeid(std::get<std::string>(triple[0]), std::get<std::string>(triple[1]),
                                 std::get<std::string>(triple[2])),
                  ids.empty() ? 0 : ids.front());
      }
  for (int i = 0; i < 8; ++i) {
    const std::string key = "pub" + std::to_string(i);
    const auto ids = scan("SELECT folderid FROM folder NOT INDEXED WHERE pubkey = ?", {key});
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(dq::get_folder(key), std::to_string(ids.front()));
  }
}

}  // namespace
