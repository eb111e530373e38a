// The look-up indexes made with the database: that the library's look-ups
// are served by them and each of them serves one, and that with them every
// look-up gives the rows a full table scan gives, in the same (table) order.
#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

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
using test_support::capture_stdout;
using test_support::DatabaseTest;

std::string text_of(const Value& v) { return std::get<std::string>(v); }

// Rows written in an interleaved order, with repeated (node, item) pairs and
// repeated (ip, port) under several keys, and five owned items whose
// version is above that of some of their fingers.
class FilledDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    std::mt19937 random(7);
    auto connection = db::get_connection();
    db::transaction transaction(connection);
    for (int item = 1; item <= 5; ++item)
      connection.run("INSERT INTO data_owned (name, pubkey, data_version) VALUES (?, 'k', 2)",
                     {"item" + std::to_string(item)});
    for (int i = 0; i < 400; ++i) {
      const std::int64_t nodeid = 1 + static_cast<std::int64_t>(random() % 7);
      const std::int64_t dataid = 1 + static_cast<std::int64_t>(random() % 5);
      connection.run("INSERT INTO finger (nodeid, dataid, data_version) VALUES (?, ?, ?)",
                     {nodeid, dataid, std::int64_t{1} + i % 2});
      connection.run("INSERT INTO address (pubkey, dataid, encrypted_address) VALUES (?, ?, ?)",
                     {std::string("k"), dataid, std::string("e").append(std::to_string(i))});
    }
    for (int i = 0; i < 60; ++i)
      connection.run("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)",
                     {std::string("10.0.0.").append(std::to_string(random() % 3)),
                      std::to_string(17000 + random() % 2),
                      std::string("key").append(std::to_string(random() % 4))});
    for (int i = 0; i < 20; ++i)
      connection.run("INSERT INTO folder (pubkey) VALUES (?)",
                     {std::string("pub").append(std::to_string(i % 8))});
    transaction.commit();
  }
};

// The statements the library runs while this lives, on every connection it
// opens, each with the rows it stepped through in full-table scans, as the
// engine counts them.
class statement_watch {
 public:
  struct watched_run {
    std::string sql;
    int parameters;
    int full_scan_steps;
  };
  statement_watch() {
    watching() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch_connection));
  }
  ~statement_watch() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch_connection));
    watching() = nullptr;
  }
  statement_watch(const statement_watch&) = delete;
  statement_watch& operator=(const statement_watch&) = delete;

  std::vector<watched_run> runs;

 private:
  static statement_watch*& watching() {
    static statement_watch* current = nullptr;
    return current;
  }
  static int watch_connection(sqlite3* connection, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(connection, SQLITE_TRACE_PROFILE, &finished, nullptr);
    return SQLITE_OK;
  }
  // Called as each statement is reset or finalised: its counters are whole.
  static int finished(unsigned, void*, void* statement, void*) {
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    if (watching())
      watching()->runs.push_back({sqlite3_sql(stmt), sqlite3_bind_parameter_count(stmt),
                                  sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0)});
    return 0;
  }
};

std::set<std::string> schema_indexes() {
  std::set<std::string> names;
  for (const Row& row : db::query_all("SELECT name FROM sqlite_master WHERE type = 'index' "
                                      "AND name NOT LIKE 'sqlite_%'"))
    names.insert(text_of(row[0]));
  return names;
}

// The index of ours that the engine's plan for a statement run searches,
// if any.
std::optional<std::string> index_serving(const statement_watch::watched_run& run,
                                         const std::set<std::string>& indexes) {
  const Params unknown(static_cast<std::size_t>(run.parameters));
  for (const Row& row : db::query_all("EXPLAIN QUERY PLAN " + run.sql, unknown))
    for (const auto& index : indexes)
      if (text_of(row.back()).find("INDEX " + index + " (") != std::string::npos) return index;
  return std::nullopt;
}

TEST_F(DatabaseTest, TheTablesAndBesidesThemOnlyIndexes) {
  std::vector<std::string> tables, others;
  for (const Row& row : db::query_all("SELECT type, name FROM sqlite_master "
                                      "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid")) {
    const std::string type = text_of(row[0]);
    if (type == "table") tables.push_back(text_of(row[1]));
    else others.push_back(type);
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"node", "data_owned", "data_shared", "finger",
                                              "address", "folder", "rsa"}));
  EXPECT_EQ(others, std::vector<std::string>(others.size(), "index"));
  EXPECT_EQ(db::query_one("PRAGMA journal_mode"), Value(std::string("wal")));
}

// Every look-up by a column is served by an index, stepping through no
// table in full, and every index serves a look-up: read from the
// statements the library runs and the engine's plans for them.
TEST_F(FilledDatabaseTest, EveryLookUpIsServedByAnIndexAndEveryIndexServesOne) {
  const struct {
    const char* what;
    std::function<void()> look_up;
  } cases[] = {
      {"counting an item's fingers", [] { dq::get_number_of_fingers(3); }},
      {"listing an item's fingers", [] { dq::get_all_fingers(3); }},
      {"a node's finger for an item", [] { dq::get_finger_id(2, 3); }},
      {"the stale fingers", [] { dq::get_stale_data_fingers(); }},
      {"reporting an item's fingers", [] { capture_stdout([] { dq::flush_fingers("item3"); }); }},
      {"a node by its address and key", [] { dq::get_nodeid("10.0.0.1", "17000", "key1"); }},
      {"whether a node is known", [] { dq::node_exists("10.0.0.1", "17000", "key1"); }},
      {"an item's addresses", [] { dq::get_encrypted_addresses(3); }},
      {"a publisher's folder", [] { dq::get_folder("pub3"); }},
      {"deleting an item's fingers", [] { capture_stdout([] { dq::delete_fingers("item3"); }); }},
  };
  const std::set<std::string> indexes = schema_indexes();
  std::set<std::string> serving;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<statement_watch::watched_run> runs;
    {
      statement_watch watch;
      c.look_up();
      runs = watch.runs;
    }
    bool served = false;
    for (const auto& run : runs) {
      const auto index = index_serving(run, indexes);
      if (!index) continue;
      served = true;
      serving.insert(*index);
      EXPECT_EQ(run.full_scan_steps, 0) << run.sql;
    }
    EXPECT_TRUE(served) << "no statement searched an index";
  }
  EXPECT_EQ(serving, indexes) << "an index serves no look-up";
}

// Each indexed look-up gives what the same statement gives with the index
// bypassed (NOT INDEXED), and that in ascending id.
TEST_F(FilledDatabaseTest, IndexedLookUpsGiveTheTableScanRowsInTableOrder) {
  const auto scan = [](const std::string& statement, const Params& params) {
    std::vector<std::int64_t> ids;
    for (const Row& row : db::query_all(statement, params))
      ids.push_back(std::get<std::int64_t>(row[0]));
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
        const auto ids = scan(
            "SELECT id FROM node NOT INDEXED WHERE ip = ? AND port = ? AND pubkey = ?", triple);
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
