// Write-ahead logging: every database made is in WAL mode, and the tool's
// run switches an older node's rollback-journal database, once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/database_file.h"
#include "support/files.h"
#include "support/rows.h"
#include "support/temp_node.h"
#include "vellamesh/store/database_connection.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace fs = std::filesystem;
using test_support::query_file;

const std::string kSwitchNote =
    "vellamesh: switched the database to write-ahead logging (WAL), so that other programs of "
    "the node can read and write it at the same time";

// The file format's own mark, which every program that opens it reads:
// bytes 18 and 19 of the header are 2 in WAL mode, 1 otherwise.
bool marked_wal(const fs::path& database) {
  const std::string header = test_support::read_file(database).substr(0, 20);
  return header.size() == 20 && header[18] == 2 && header[19] == 2;
}

std::string journal_mode(const fs::path& database) {
  return query_file(database, "PRAGMA journal_mode").at(0).at(0);
}

TEST(WalTest, EveryDatabaseMadeIsInWalMode) {
  test_support::temp_node created;
  created.create_database();
  EXPECT_TRUE(marked_wal(created.database_path()));
  // Made under a temporary name and closed: no log is left beside it.
  EXPECT_EQ(test_support::names_in(created.program_dir()),
            std::vector<std::string>{"vellamesh.db"});

  test_support::temp_node opened;
  db::get_connection(false).run("CREATE TABLE t (x)");
  EXPECT_TRUE(marked_wal(opened.database_path()));
}

class WalSwitchTest : public test_support::InitialisedNodeTest,
                      public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(WalSwitchTest, ARunSwitchesAnOlderDatabaseOnceAndKeepsItsRows) {
  const fs::path database = node.database_path();
  ASSERT_EQ(query_file(database, "PRAGMA journal_mode=DELETE").at(0).at(0), "delete");
  query_file(database, "INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.9', '1', 'k')");
  test_support::write_file(node.file("peer.key"), "3082");

  const auto first = test_support::run_vellamesh(node, GetParam());
  EXPECT_EQ(first.status, 0) << first.err;
  const auto notes = first.err_lines();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), kSwitchNote), 1) << first.err;
  EXPECT_EQ(journal_mode(database), "wal");
  EXPECT_TRUE(marked_wal(database));
  EXPECT_EQ(query_file(database, "SELECT ip FROM node ORDER BY id").at(0).at(0), "10.0.0.9");
  EXPECT_EQ(query_file(database, "PRAGMA integrity_check").at(0).at(0), "ok");

  const auto second = test_support::run_vellamesh(node, GetParam());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find(kSwitchNote), std::string::npos) << second.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, WalSwitchTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--test_add_node", "peer.key",
                                                                    "peer", "10.0.0.7", "17001"}));

class WalLeftAloneTest : public test_support::NodeTest {};

TEST_F(WalLeftAloneTest, AFileThatIsNotTheNodesDatabaseIsLeftAsItIs) {
  // Neither a database of other tables nor an empty file is the node's.
  query_file(node.database_path(), "CREATE TABLE other (x)");
  EXPECT_EQ(db::switch_to_wal(), db::wal_switch::left_alone);
  EXPECT_EQ(journal_mode(node.database_path()), "delete");
  test_support::write_file(node.database_path(), "");
  EXPECT_EQ(db::switch_to_wal(), db::wal_switch::left_alone);
  EXPECT_EQ(fs::file_size(node.database_path()), 0u);
}

// Another program's connection, which does not wait for locks.
class OtherProgram {
 public:
  explicit OtherProgram(const fs::path& database) {
    sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  ~OtherProgram() { sqlite3_close_v2(db_); }
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

class WriteLockTest : public test_support::DatabaseTest {};

TEST_F(WriteLockTest, AWriteHoldsTheWriteLockFromItsStartAndReadersGoOn) {
  OtherProgram other(node.database_path());
  {
    db::write_transaction write;  // no statement yet
    EXPECT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_BUSY);
    EXPECT_EQ(other.exec("SELECT COUNT(*) FROM node"), SQLITE_OK);
    write.connection().run("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k')");
    EXPECT_EQ(other.exec("SELECT COUNT(*) FROM node"), SQLITE_OK);
  }  // rolled back: not committed
  EXPECT_EQ(test_support::row_count("node"), 0);
  // Free again once it ended.
  EXPECT_EQ(other.exec("BEGIN IMMEDIATE; ROLLBACK"), SQLITE_OK);

  db::write_transaction write;
  write.connection().run("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k')");
  write.commit();
  EXPECT_EQ(test_support::row_count("node"), 1);
  EXPECT_EQ(other.exec("BEGIN IMMEDIATE; ROLLBACK"), SQLITE_OK);
}

}  // namespace
