#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/generate_database.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
using common::Value;
using test_support::DatabaseTest;
using test_support::NodeTest;

struct column {
  std::string name;
  std::string type;
  Value default_value;  // as PRAGMA table_info spells it
  bool primary_key = false;
};

struct table_case {
  std::string table;
  std::vector<column> columns;
};

const Value kNull = std::string("NULL");
Value dflt(const char* text) { return std::string(text); }

const std::vector<table_case> kSchema = {
    {"node",
     {{"id", "INTEGER", std::monostate{}, true},
      {"ip", "CHAR", kNull},
      {"port", "CHAR", kNull},
      {"pubkey", "CHAR", kNull},
      {"connection_tries", "INTEGER", dflt("0")},
      {"connection_fails", "INTEGER", dflt("0")},
      {"last_connection_unixtime", "INTEGER", dflt("0")}}},
    {"data_owned",
     {{"id", "INTEGER", std::monostate{}, true},
      {"name", "CHAR", kNull},
      {"originalfilename", "CHAR", kNull},
      {"key", "CHAR", kNull},
      {"iv", "CHAR", kNull},
      {"pubkey", "CHAR", kNull},
      {"data_version", "INTEGER", dflt("1")},
      {"wanted_fingers", "INTEGER", dflt("10")},
      {"address_list", "CHAR", kNull},
      {"address_list_epoc_time", "INTEGER", dflt("0")}}},
    {"data_shared",
     {{"id", "INTEGER", std::monostate{}, true},
      {"name", "CHAR", kNull},
      {"originalfilename", "CHAR", kNull},
      {"pubkey", "CHAR", kNull},
      {"data_version", "INTEGER", dflt("1")}}},
    {"finger",
     {{"id", "INTEGER", std::monostate{}, true},
      {"nodeid", "INTEGER", kNull},
      {"dataid", "INTEGER", kNull},
      {"data_version", "INTEGER", dflt("1")},
      {"connection_tries", "INTEGER", dflt("0")},
      {"connection_fails", "INTEGER", dflt("0")},
      {"last_connection_unixtime", "INTEGER", dflt("0")}}},
    {"address",
     {{"id", "INTEGER", std::monostate{}, true},
      {"pubkey", "CHAR", kNull},
      {"ip", "CHAR", kNull},
      {"port", "CHAR", kNull},
      {"dataid", "INTEGER", kNull},
      {"digest", "CHAR", kNull},
      {"encrypted_address", "CHAR", kNull}}},
    {"folder", {{"folderid", "INTEGER", std::monostate{}, true}, {"pubkey", "CHAR", kNull}}},
    {"rsa",
     {{"id", "INTEGER", std::monostate{}, true},
      {"privkey", "CHAR", kNull},
      {"pubkey", "CHAR", kNull}}},
};

TEST_F(NodeTest, CreationPrintsItsLinesAndMakesSevenEmptyTables) {
  const auto out =
      test_support::capture_stdout([] { generate_database::create_software_database(); });
  EXPECT_EQ(out, "Creating database:\nCreating tables:\nDatabase created.\n");
  const auto tables = db::query_all(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
      "ORDER BY rowid");
  std::vector<Value> expected;
  for (const auto& t : kSchema) expected.push_back(t.table);
  ASSERT_EQ(tables.size(), expected.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(tables[i][0], expected[i]);
    EXPECT_EQ(db::query_one("SELECT COUNT(*) FROM " + kSchema[i].table), Value(std::int64_t{0}));
  }
}

TEST_F(DatabaseTest, ColumnsTypesDefaultsAndKeys) {
  for (const auto& table : kSchema) {
    const auto info = db::query_all("PRAGMA table_info(" + table.table + ")");
    ASSERT_EQ(info.size(), table.columns.size()) << table.table;
    for (std::size_t i = 0; i < info.size(); ++i) {
      const auto& col = table.columns[i];
      EXPECT_EQ(info[i][1], Value(col.name)) << table.table;
      EXPECT_EQ(info[i][2], Value(col.type)) << table.table << "." << col.name;
      EXPECT_EQ(info[i][4], col.default_value) << table.table << "." << col.name;
      EXPECT_EQ(info[i][5], Value(std::int64_t{col.primary_key ? 1 : 0}))
          << table.table << "." << col.name;
    }
    const auto sql = db::query_one("SELECT sql FROM sqlite_master WHERE name = ?", {table.table});
    ASSERT_TRUE(sql);
    EXPECT_NE(std::get<std::string>(*sql).find("PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  }
}

TEST_F(DatabaseTest, DefaultsAndAffinitiesApplyOnInsert) {
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES(?, ?, ?)",
             {std::string("1.2.3.4"), std::int64_t{17001}, std::string("k")});
  const auto row = db::query_all(
      "SELECT port, typeof(port), connection_tries, connection_fails, last_connection_unixtime "
      "FROM node")[0];
  EXPECT_EQ(row[0], Value(std::string("17001")));  // text affinity turns the number into text
  EXPECT_EQ(row[1], Value(std::string("text")));
  EXPECT_EQ(row[2], Value(std::int64_t{0}));
  EXPECT_EQ(row[3], Value(std::int64_t{0}));
  EXPECT_EQ(row[4], Value(std::int64_t{0}));
  db::insert("INSERT INTO finger (nodeid, dataid) VALUES (?, ?)",
             {std::string("3"), std::int64_t{1}});
  EXPECT_EQ(db::query_one("SELECT typeof(nodeid) FROM finger"), Value(std::string("integer")));
}

TEST_F(DatabaseTest, KeysAreNeverReused) {
  for (int i = 0; i < 3; ++i)
    db::insert("INSERT INTO folder (pubkey) VALUES(?)", {std::string("k")});
  db::update("DELETE FROM folder");
  db::insert("INSERT INTO folder (pubkey) VALUES(?)", {std::string("k")});
  EXPECT_EQ(db::query_one("SELECT folderid FROM folder"), Value(std::int64_t{4}));
}

TEST_F(DatabaseTest, UniqueConstraints) {
  const std::string insert_owned = "INSERT INTO data_owned (name, pubkey) VALUES (?, ?)";
  db::insert(insert_owned, {std::string("n"), std::string("a")});
  try {
    db::insert(insert_owned, {std::string("n"), std::string("b")});
    FAIL() << "a second owned item of one name was accepted";
  } catch (const common::Error& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: data_owned.name"),
              std::string::npos);
  }
  EXPECT_EQ(db::query_one("SELECT COUNT(*) FROM data_owned"), Value(std::int64_t{1}));

  const std::string insert_shared = "INSERT INTO data_shared (name, pubkey) VALUES (?, ?)";
  db::insert(insert_shared, {std::string("n"), std::string("a")});
  db::insert(insert_shared, {std::string("n"), std::string("b")});
  EXPECT_THROW(db::insert(insert_shared, {std::string("n"), std::string("a")}), common::Error);
  EXPECT_EQ(db::query_one("SELECT COUNT(*) FROM data_shared"), Value(std::int64_t{2}));
}

}  // namespace
