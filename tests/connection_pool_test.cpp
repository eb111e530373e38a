// The pool of a node handle when its database file is moved away and
// another node's file is put at the path: the moved file keeps every row
// committed through the pool, whatever was leased at the moment, and the
// file now at the path never reads the earlier file's log.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "store/connection_pool.h"
#include "store/source.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace fs = std::filesystem;
using common::ErrorCode;
using test_support::temp_node;

constexpr int kRows = 20;  // few, so that no automatic checkpoint runs
const common::Value kOk(std::string("ok"));

void make_database(temp_node& node) {
  node.activate();
  node.create_database();
  node.deactivate();
}

// A statement's single value on the file at `file`, through a connection
// of its own.
common::Value value_in(const fs::path& file, const std::string& query) {
  return *db::query_one(db::source{file, "", nullptr}, query);
}

std::int64_t nodes_in(const fs::path& file) {
  return common::as_integer(value_in(file, "SELECT COUNT(*) FROM node"), "count");
}

// The bytes of the write-ahead log beside `database`; none when it is absent.
long long log_size(const fs::path& database) {
  struct stat st {};
  const fs::path log = database.string() + "-wal";
  return ::stat(log.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// A lease held for as long as a test keeps it (a lease itself cannot move).
using held_lease = std::unique_ptr<db::connection_lease>;
held_lease lease_from(db::connection_pool& pool) {
  return held_lease(new db::connection_lease(pool.lease()));
}

// Rows committed through the pool, left in its log.
void insert_rows(db::connection_pool& pool, const fs::path& database) {
  auto lease = pool.lease();
  for (int i = 0; i < kRows; ++i)
    lease->run("INSERT INTO node (ip, port, pubkey) VALUES (?, '17001', 'k')",
               {common::Value("10.0.0." + std::to_string(i))});
  EXPECT_GT(log_size(database), 0);
}

struct restart_case {
  const char* name;
  std::size_t leased_at_restart;  // of the pool's two connections
};

// Two nodes' databases: the first is moved away, the second put at its path.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_database(first);
    make_database(second);
  }

  temp_node first{false};
  temp_node second{false};
};

class PoolRestartTest : public PoolTest, public ::testing::WithParamInterface<restart_case> {};

// The earlier file's rows are in the pool's log when it is moved and
// another node's file takes the path; the restart begins while some, all
// or none of the pool's connections are leased and, with a busy timeout
// of nothing, fails busy at once while leases are out. Once they are given
// back, the moved file holds its rows, no log of it is left at the path,
// and the pool goes on with the file now there.
TEST_P(PoolRestartTest, MovedFileKeepsItsLogWhateverIsLeased) {
  const fs::path database = first.database_path();
  const fs::path moved = first.program_dir() / "moved.db";
  const std::int64_t earlier = nodes_in(database);
  const std::int64_t others = nodes_in(second.database_path());
  db::connection_pool pool(database, std::chrono::milliseconds(0));
  insert_rows(pool, database);
  std::vector<held_lease> leases;
  leases.push_back(lease_from(pool));
  leases.push_back(lease_from(pool));
  fs::rename(database, moved);
  fs::rename(second.database_path(), database);
  leases.resize(GetParam().leased_at_restart);  // the others go back idle

  std::optional<ErrorCode> restart_failed;
  try {
    pool.lease();
  } catch (const common::Error& e) {
    restart_failed = e.code();
  }
  EXPECT_EQ(restart_failed, leases.empty() ? std::nullopt : std::optional(ErrorCode::busy));
  leases.clear();

  EXPECT_EQ(nodes_in(moved), earlier + kRows);
  EXPECT_EQ(value_in(moved, "PRAGMA integrity_check"), kOk);
  EXPECT_EQ(log_size(database), 0);
  auto lease = pool.lease();
  EXPECT_EQ(lease->run("SELECT COUNT(*) FROM node")[0][0], common::Value(others));
  EXPECT_EQ(lease->run("PRAGMA integrity_check")[0][0], kOk);
}

// A handle dropped after its file has moved, before any call found it.
TEST_F(PoolTest, MovedFileKeepsItsLogWhenThePoolGoes) {
  const fs::path database = first.database_path();
  const fs::path moved = first.program_dir() / "moved.db";
  const std::int64_t earlier = nodes_in(database);
  {
    db::connection_pool pool(database, std::chrono::milliseconds(0));
    insert_rows(pool, database);
    fs::rename(database, moved);
    fs::rename(second.database_path(), database);
  }
  EXPECT_EQ(nodes_in(moved), earlier + kRows);
  EXPECT_EQ(value_in(moved, "PRAGMA integrity_check"), kOk);
  EXPECT_EQ(log_size(database), 0);
}

INSTANTIATE_TEST_SUITE_P(Leases, PoolRestartTest,
                         ::testing::Values(restart_case{"none", 0}, restart_case{"one_of_two", 1},
                                           restart_case{"all", 2}),
                         [](const ::testing::TestParamInfo<restart_case>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
