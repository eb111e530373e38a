#include "store/connection_pool.h"

#include <sqlite3.h>

#include "vellamesh/common/error.h"
#include "common/paths.h"

namespace vellamesh::database_connection {
namespace {

[[noreturn]] void no_database(const std::filesystem::path& database) {
  throw common::Error("no node's database at " + paths::shown(database),
                      common::ErrorCode::not_found);
}

file_registry::file_identity identity_now(const std::filesystem::path& database) {
  const auto identity = file_registry::identity_of(database);
  if (!identity) no_database(database);
  return *identity;
}

}  // namespace

connection_pool::connection_pool(std::filesystem::path database,
                                 std::chrono::milliseconds busy_timeout)
    : database_(std::move(database)), busy_timeout_(busy_timeout) {
  identity_ = identity_now(database_);
  idle_.push_back(open_checked(identity_));
}

connection connection_pool::open_checked(const file_registry::file_identity& identity) {
  database_connection::connection connection = open_kept(database_, busy_timeout_, identity);
  if (!holds_node_tables(connection))
    throw common::Error(paths::shown(database_) + " is not a node's database",
                        common::ErrorCode::corrupt);
  const auto mode = connection.run("PRAGMA journal_mode");
  if (mode.empty() || mode[0].empty() || mode[0][0] != common::Value(std::string("wal")))
    connection.run("PRAGMA journal_mode=WAL");
  return connection;
}

void connection_pool::follow_replacement(std::unique_lock<std::mutex>& lock,
                                         const file_registry::file_identity& now_there) {
  const bool settled = returned_.wait_for(lock, busy_timeout_,
                                          [&] { return leased_ == 0 || identity_ == now_there; });
  if (identity_ == now_there) return;  // another call has followed it
  if (!settled)
    throw common::Error("the database " + paths::shown(database_) +
                            " was replaced while calls on the earlier file were running",
                        common::ErrorCode::busy);
  if (!idle_.empty()) finish_log(idle_.back());
  idle_.clear();
  ++generation_;  // what is leased from now on is of the new file
  idle_.push_back(open_checked(now_there));
  identity_ = now_there;
}

void connection_pool::finish_log(database_connection::connection& connection) {
  // The earlier file's write-ahead log keeps the database's name, and the
  // engine neither checkpoints nor removes the log of a file that has moved
  // when its connections close: the file now at the path would take the
  // earlier file's pages for its own. So its committed pages go into the
  // file they belong to and the log is emptied first.
  const int rc = sqlite3_wal_checkpoint_v2(connection.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE,
                                           nullptr, nullptr);
  if (rc != SQLITE_OK)
    throw common::Error("the database " + paths::shown(database_) +
                            " was replaced, and the earlier file's write-ahead log cannot be "
                            "finished: " +
                            sqlite3_errmsg(connection.handle()),
                        common::ErrorCode::busy);
}

connection_lease connection_pool::lease() {
  const file_registry::file_identity now_there = identity_now(database_);
  std::unique_lock lock(mutex_);
  if (now_there != identity_) follow_replacement(lock, now_there);
  ++leased_;
  const std::uint64_t generation = generation_;
  if (!idle_.empty()) {
    database_connection::connection connection = std::move(idle_.back());
    idle_.pop_back();
    return connection_lease(std::move(connection), this, generation);
  }
  const file_registry::file_identity identity = identity_;
  lock.unlock();
  try {
    return connection_lease(open_kept(database_, busy_timeout_, identity), this, generation);
  } catch (...) {
    lock.lock();
    --leased_;
    lock.unlock();
    returned_.notify_all();
    throw;
  }
}

void connection_pool::give_back(connection given, std::uint64_t generation) {
  {
    std::unique_lock lock(mutex_);
    // A connection left inside a transaction (its rollback failed) or on an
    // earlier file is closed, never kept; closed before it counts as given
    // back, so a pool starting over finds its claim released.
    if (generation == generation_ && sqlite3_get_autocommit(given.handle()) != 0) {
      idle_.push_back(std::move(given));
      --leased_;
      lock.unlock();
      returned_.notify_all();
      return;
    }
  }
  { const connection closing = std::move(given); }
  {
    const std::lock_guard lock(mutex_);
    --leased_;
  }
  returned_.notify_all();
}

}  // namespace vellamesh::database_connection
