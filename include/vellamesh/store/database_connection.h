// The node's database file and the connections every operation opens.
//
// Each free operation opens its own connection, runs its statements, commits
// if it writes and closes the connection before it returns; nothing is
// shared between operations, because other programs of the node use the
// same file and the engine's locking is the only coordination. A node
// handle keeps its connections, and each connection its prepared
// statements.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellamesh/common/value.h"

struct sqlite3;

namespace vellamesh::database_connection {

// How long a statement waits for a lock held by another connection, on the
// steady clock.
inline constexpr int kBusyTimeoutMs = 5000;

struct sqlite_closer {
  void operator()(sqlite3* db) const noexcept;
};

// One open connection to the database file. Statements run in autocommit
// mode unless a transaction is open on the connection.
class connection {
 public:
  // `claim` is the connection's claim on its database path (see
  // src/store/file_registry.h), released only after the connection closes.
  explicit connection(std::unique_ptr<sqlite3, sqlite_closer> db, std::shared_ptr<void> claim = {})
      : claim_(std::move(claim)), db_(std::move(db)) {}
  connection(connection&&) noexcept = default;
  connection& operator=(connection&& other) noexcept {
    statements_.reset();
    db_.reset();  // closed before its claim goes
    claim_ = std::move(other.claim_);
    db_ = std::move(other.db_);
    statements_ = std::move(other.statements_);
    return *this;
  }
  ~connection() {
    statements_.reset();
    db_.reset();
  }

  // Runs one statement with its parameters and returns all result rows.
  std::vector<common::Row> run(std::string_view query, const common::Params& params = {});
  // Runs one statement and hands each result row to `on_row` as it is
  // stepped; `on_row` returns false to stop early.
  void for_each(std::string_view query, const common::Params& params,
                const std::function<bool(const common::Row&)>& on_row);
  // Runs SQL text without parameters (may hold several statements).
  void exec(std::string_view sql);

  sqlite3* handle() const { return db_.get(); }

 private:
  void step_rows(std::string_view query, const common::Params& params,
                 const std::function<bool(common::Row&&)>& on_row);

  std::shared_ptr<void> claim_;
  std::unique_ptr<sqlite3, sqlite_closer> db_;

 public:
  // The statements run on the connection, kept prepared (the engine's
  // persistent preparation) for their next use; finalized before the
  // connection closes.
  struct statement_cache;
  struct statement_cache_deleter {
    void operator()(statement_cache* cache) const noexcept;
  };

 private:
  std::unique_ptr<statement_cache, statement_cache_deleter> statements_;
};

// Groups writing statements on one connection; rolls back unless
// committed. It takes the write lock when it begins (BEGIN IMMEDIATE),
// waiting for it as for any lock, so no statement inside fails later on a
// lock that another writer took after it began. Begun inside a transaction
// already open on the connection, it is a savepoint of that one: rolled
// back alone, or committed with it.
class transaction {
 public:
  explicit transaction(database_connection::connection& connection);
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  ~transaction();
  void commit();

 private:
  connection& connection_;
  bool nested_;
  bool open_ = true;
};

// A transaction on a connection of its own to the existing database, for a
// multi-statement write: the statements commit together or not at all.
// Keep the work done inside short (sign or encrypt before it begins):
// every other writer of the file waits until it ends.
class write_transaction {
 public:
  write_transaction();
  database_connection::connection& connection() { return connection_; }
  void commit() { transaction_.commit(); }

 private:
  database_connection::connection connection_;
  transaction transaction_;
};

// A database file being made: a connection to a new file, owner-only
// whatever the umask, beside the file the database path ends at (the
// target of a symbolic link in its place, so an operator may keep the
// database on another disk). The file takes that name only in publish().
// A run that ends earlier, however it ends, leaves no database file behind,
// never one without its tables. Fatal (status -3) when the engine cannot
// open the new file or the name is held by something it cannot open.
class new_database {
 public:
  new_database();
  // The same at `database` rather than the program directory's.
  explicit new_database(const std::filesystem::path& database);
  new_database(const new_database&) = delete;
  new_database& operator=(const new_database&) = delete;
  ~new_database();

  database_connection::connection& connection() { return *connection_; }
  // Puts the file in WAL mode, flushes it to disk and gives it the
  // database's name. A -journal,
  // -wal or -shm left under that name by a deleted database is removed
  // first, with a note on standard error, so the engine cannot replay it
  // into the new file. Fatal (status -1) when a database file has appeared
  // there meanwhile.
  void publish();

 private:
  std::filesystem::path path_;
  std::string temp_;
  std::optional<database_connection::connection> connection_;
  bool published_ = false;
};

// The program directory joined with "vellamesh.db".
std::filesystem::path get_database_file_path();

// True when the database path names an existing regular file.
bool database_exists();

// An open connection. With `checkifexisting`, a missing file is fatal
// (status -2); without, a missing file is created owner-only whatever the
// umask (at a symbolic link's target), in WAL mode, after the journal files
// of a deleted database are removed as in new_database::publish(). A file the engine
// cannot open is fatal (status -3).
connection get_connection(bool checkifexisting = true);

// How switch_to_wal found the existing database.
enum class wal_switch {
  already,      // it was in WAL mode
  switched,     // it kept a rollback journal and now is in WAL mode
  unsupported,  // the engine cannot use WAL on this file (no shared memory
                // on its file system, say): it keeps its rollback journal
  left_alone,   // not the node's database (no node tables, not a database,
                // damaged) or not writable here: the operations that
                // follow report what is wrong
  busy,         // another program held the file throughout the busy wait
                // (kBusyTimeoutMs): it keeps its rollback journal for now
  // The names of earlier releases.
  kAlready [[deprecated("renamed already")]] = already,
  kSwitched [[deprecated("renamed switched")]] = switched,
  kUnsupported [[deprecated("renamed unsupported")]] = unsupported,
  kLeftAlone [[deprecated("renamed left_alone")]] = left_alone,
  kBusy [[deprecated("renamed busy")]] = busy,
};

// Puts the existing database in write-ahead logging (WAL) mode, which the
// file keeps for every program that opens it: readers then never wait for
// the writer nor it for them, and writers take turns. The change is
// journaled like any write. The switch waits for other programs' locks as
// every write does, at most kBusyTimeoutMs in all.
wal_switch switch_to_wal();

// The statement runners; each uses a connection of its own. A failed
// statement throws common::Error with the engine's message.
std::vector<common::Row> execute(std::string_view query, const common::Params& extra_data = {});
void update(std::string_view query, const common::Params& extra_data = {});
void insert(std::string_view query, const common::Params& extra_data = {});
// The single value of the first row; no result when there is no row, the
// value is NULL, or the row has more than one column.
std::optional<common::Value> query_one(std::string_view query,
                                       const common::Params& extra_data = {});
std::vector<common::Row> query_all(std::string_view query, const common::Params& extra_data = {});
// Like query_all, without holding all rows in memory at once.
void query_each(std::string_view query, const common::Params& extra_data,
                const std::function<bool(const common::Row&)>& on_row);

// The names of earlier releases, kept for programs written against them.
using SqliteCloser [[deprecated("renamed sqlite_closer")]] = sqlite_closer;
using Connection [[deprecated("renamed connection")]] = connection;
using Transaction [[deprecated("renamed transaction")]] = transaction;
using WriteTransaction [[deprecated("renamed write_transaction")]] = write_transaction;
using NewDatabase [[deprecated("renamed new_database")]] = new_database;
using WalSwitch [[deprecated("renamed wal_switch")]] = wal_switch;

}  // namespace vellamesh::database_connection
