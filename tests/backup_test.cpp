// Backups and restores while other connections use the node: what a copy
// made under a writer holds, and what a reader sees while a restore runs.
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/node.h"
#include "store/backup.h"
#include "support/database_file.h"
#include "support/files.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::query_file;
using test_support::text_rows;

struct closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using db_ptr = std::unique_ptr<sqlite3, closer>;

// A connection of another program of the node.
db_ptr open_other(const fs::path& database) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  db_ptr db(raw);
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

// A statement's first row as text; empty when it failed or gave none.
std::vector<std::string> first_row(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  std::vector<std::string> row;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return row;
  if (sqlite3_step(raw) == SQLITE_ROW)
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
      row.emplace_back(text ? text : "");
    }
  sqlite3_finalize(raw);
  return row;
}

// Another program's thread, running `act` on its own connection until
// stopped; started() once it has acted once.
class neighbour {
 public:
  neighbour(const fs::path& database, std::function<void(sqlite3*)> act)
      : thread_([this, database, act = std::move(act)] {
          const db_ptr db = open_other(database);
          while (!stop_) {
            act(db.get());
            ++rounds_;
          }
        }) {}
  ~neighbour() { stop(); }
  void wait_until_acted(long times = 1) const {
    const long from = rounds_;
    while (rounds_ < from + times) std::this_thread::yield();
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  std::thread thread_;
};

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::copy_node(test_support::first_run().node, node_);
    // Enough pages that a backup takes many steps.
    query_file(database(),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
               "INSERT INTO node (ip, port, pubkey) SELECT 'fill', i, hex(randomblob(100)) FROM n");
  }
  fs::path database() const { return node_.database_path(); }
  fs::path outside(const std::string& name) const { return outside_.path() / name; }

  test_support::temp_node node_{false};
  const test_support::temp_directory outside_{"vellamesh-backup-test-"};
};

TEST_F(BackupTest, ABackupUnderAWriterHoldsWholeTransactions) {
  // Each transaction adds one row at "a" and one at "b".
  long next = 0;
  neighbour writer(database(), [&next](sqlite3* db) {
    // Unflushed commits come often enough to fall between a backup's steps.
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    const std::string sql = "BEGIN IMMEDIATE; INSERT INTO node (ip, port, pubkey) VALUES ('a', " +
                            std::to_string(next) + ", 'k'); INSERT INTO node (ip, port, pubkey) " +
                            "VALUES ('b', " + std::to_string(next) + ", 'k'); COMMIT";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) ++next;
    else sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  writer.wait_until_acted();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const fs::path copy = outside("node.bak");
    backup::write_backup(database(), copy);  // over the previous round's
    writer.wait_until_acted();
    EXPECT_EQ(query_file(copy, "PRAGMA integrity_check"), (text_rows{{"ok"}}));
    EXPECT_EQ(query_file(copy,
                         "SELECT (SELECT count(*) FROM node WHERE ip = 'a') - "
                         "(SELECT count(*) FROM node WHERE ip = 'b'), "
                         "(SELECT count(*) FROM node WHERE ip = 'fill')"),
              (text_rows{{"0", "20000"}}));
    EXPECT_EQ(query_file(copy, "SELECT pubkey FROM rsa"),
              query_file(database(), "SELECT pubkey FROM rsa"));
  }
  writer.stop();
  EXPECT_EQ(test_support::names_in(outside_.path()), std::vector<std::string>{"node.bak"});
}

TEST_F(BackupTest, AReaderSeesTheWholeNodeBeforeTheRestoreAndTheWholeBackupAfter) {
  // A backup of the node as another identity with no peers.
  const fs::path copy = outside("other.bak");
  backup::write_backup(database(), copy);
  const auto& other = test_keys::other2048();
  const auto prv = rsa_helper::private_key_hex(other.private_key);
  query_file(copy, "DELETE FROM node");
  query_file(copy, "UPDATE rsa SET privkey = ?, pubkey = ?",
             {std::string(prv.begin(), prv.end()), rsa_helper::public_key_hex(other.public_key)});
  const std::vector<std::string> before{"20000",
                                        query_file(database(), "SELECT pubkey FROM rsa")[0][0]};
  const std::vector<std::string> after{"0", rsa_helper::public_key_hex(other.public_key)};

  std::mutex seen_mutex;
  std::set<std::vector<std::string>> seen;
  neighbour reader(database(), [&](sqlite3* db) {
    // One statement: one snapshot of both tables.
    auto row = first_row(db,
                         "SELECT (SELECT count(*) FROM node), "
                         "(SELECT pubkey FROM rsa ORDER BY id LIMIT 1)");
    const std::lock_guard lock(seen_mutex);
    seen.insert(std::move(row));
  });
  reader.wait_until_acted();
  backup::restore_backup(copy, database());
  reader.wait_until_acted();
  reader.stop();
  EXPECT_EQ(seen, (std::set<std::vector<std::string>>{before, after}));
  EXPECT_EQ(query_file(database(), "PRAGMA integrity_check"), (text_rows{{"ok"}}));
}

// A handle's backup refuses the node folder's own files, as the key tool
// does: with the error's code, and nothing written.
TEST_F(BackupTest, AHandlesBackupRefusesAFileOfTheNodeFolder) {
  const fs::path folder = node_.program_dir();
  const vellamesh::node handle = vellamesh::node::open(folder);
  const fs::path kept = folder / "secret_key.20250314T091502Z";
  test_support::write_file(kept, "an earlier private key");
  for (const fs::path& destination : {kept, folder / "public_key.20250314T091502Z"}) {
    SCOPED_TRACE(destination);
    const auto before = test_support::snapshot_of(folder);
    try {
      handle.backup(destination);
      ADD_FAILURE() << "backed up over the node's own file";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.code(), common::ErrorCode::bad_input);
      EXPECT_EQ(std::string(e.what()), "cannot back up to " + destination.string() +
                                           ": it is a key file the node set aside; nothing "
                                           "was written");
    }
    EXPECT_EQ(test_support::snapshot_of(folder), before);
  }
}

}  // namespace
