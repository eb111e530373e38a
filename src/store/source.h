// One node's database as a call of the library sees it, and the statement
// runners on it. The free calls resolve the program
// directory's database once when they begin and open a connection of
// their own for each use; a node handle serves the same internals from the
// connections it keeps. Either way a call passes its source down, so no
// part of it reads a process-wide setting halfway.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellamesh/common/error.h"
#include "vellamesh/common/value.h"
#include "vellamesh/store/database_connection.h"
#include "store/file_registry.h"

namespace vellamesh::database_connection {

class connection_pool;

struct source {
  // The database file, resolved once.
  std::filesystem::path database;
  // The configuration file; a relative path is read from the working
  // directory of the moment, as the free calls read config.json.
  std::filesystem::path config;
  // Null: a connection of its own for each use, opened at `database` with
  // get_connection's checks and fatal conditions. Otherwise the kept
  // connections of a node handle.
  connection_pool* pool = nullptr;
};

// The node of the free calls: the program directory's
// database and config.json in the working directory.
source program_directory_source();

// Where a leased connection goes back to: the pool's slot it came from,
// and the pool's generation (the file it is on) then.
struct lease_ticket {
  std::uint64_t generation = 0;
  std::size_t slot = 0;
};

// A connection for one use: opened for it, or leased from a pool and given
// back when the lease goes.
class connection_lease {
 public:
  explicit connection_lease(database_connection::connection connection,
                            connection_pool* pool = nullptr, lease_ticket ticket = {})
      : connection_(std::move(connection)), pool_(pool), ticket_(ticket) {}
  // The connection of a batch open on this thread, used and left to it.
  explicit connection_lease(database_connection::connection* batch)
      : pool_(nullptr), borrowed_(batch) {}
  connection_lease(const connection_lease&) = delete;
  connection_lease& operator=(const connection_lease&) = delete;
  ~connection_lease();

  connection& operator*() { return borrowed_ != nullptr ? *borrowed_ : *connection_; }
  connection* operator->() { return &**this; }

 private:
  std::optional<connection> connection_;
  connection_pool* pool_;
  lease_ticket ticket_;
  connection* borrowed_ = nullptr;
};

connection_lease lease(const source& src);

// How open_database opens a file.
struct open_options {
  enum class access {
    read_write,  // the existing file
    create,      // made owner-only first when missing, as get_connection(false) makes it
    unchanging,  // read only, a file that nothing changes (a backup): no lock
                 // is taken and no -wal or -shm made beside it
    read_only,   // the existing file, which others may be writing, read only:
                 // no statement on the connection writes (PRAGMA query_only),
                 // and a log the engine makes beside it goes when the last
                 // connection closes, as for any other (in a folder this
                 // user may only read, opened unchanging)
  };
  std::filesystem::path path{};
  access how = access::read_write;
  // The bound of one wait for a lock another connection holds, on the
  // steady clock, and of the wait for the file registry's claim.
  std::chrono::milliseconds busy_timeout{kBusyTimeoutMs};
  // The file that must be at `path` (common::Error busy otherwise); none:
  // the one there just before the engine opens the path.
  std::optional<file_registry::file_identity> expected{};
  // Whether the connection claims `path` in the file registry, as every
  // connection on a node's database must; a file only this connection
  // opens (a backup being written or read) needs no claim.
  bool claim = true;
  // A free call's connection (get_connection's): a database in a folder
  // this user may only read is opened unchanging, what a reader left
  // read-only beside it is mended, and a failure is fatal (status -2 for a
  // missing file, -3 for one the engine cannot open). Otherwise a failure
  // is common::Error, and the connection serves one thread at a time.
  bool free_call = false;
  // The database that failures name; empty: `path`.
  std::filesystem::path named{};
  // A file from elsewhere, which may have been made to attack its reader:
  // opened read only (as `how` says, unchanging or read_only) with the
  // engine's defences (defensive mode, no trust in the schema, no trigger
  // or view run, cell sizes checked, no memory map), and its integrity
  // checked before anything else reads it: common::Error (corrupt)
  // "<named> fails the integrity check: ..." otherwise.
  bool untrusted = false;
};

// The one way the library opens a database file: the name the engine
// opens, its flags, the claim in the file registry, the check that the
// file is the one expected, the busy wait and the extended result codes.
connection open_database(const open_options& options);

// The kind of failure an engine result code (extended or primary) names.
common::ErrorCode code_of_result(int rc);

// get_connection at `database` rather than the program directory's:
// get_connection(true), a missing file fatal (status -2) ...
connection open_existing_at(const std::filesystem::path& database);
// ... and get_connection(false), a missing file created.
connection open_or_create_at(const std::filesystem::path& database);

// A connection to the existing database at `database` for a handle to
// keep: no fatal condition, only common::Error naming the file; the engine
// waits at most `busy_timeout` of steady-clock time for a lock.
// The file opened must be `expected` (common::Error busy otherwise).
connection open_kept(const std::filesystem::path& database, std::chrono::milliseconds busy_timeout,
                     const file_registry::file_identity& expected);

// The statement runners of database_connection.h on `source`.
std::vector<common::Row> execute(const source& src, std::string_view query,
                                 const common::Params& extra_data = {});
void update(const source& src, std::string_view query, const common::Params& extra_data = {});
void insert(const source& src, std::string_view query, const common::Params& extra_data = {});
std::optional<common::Value> query_one(const source& src, std::string_view query,
                                       const common::Params& extra_data = {});
std::vector<common::Row> query_all(const source& src, std::string_view query,
                                   const common::Params& extra_data = {});
void query_each(const source& src, std::string_view query, const common::Params& extra_data,
                const std::function<bool(const common::Row&)>& on_row);

// The node's tables the connection's database lacks; no result when the
// engine does not take the file for a database at all.
std::optional<std::vector<std::string>> missing_node_tables(
    database_connection::connection& connection);
// Whether the connection's database holds the node's tables; false for a
// file that is not a database at all, or is damaged.
bool holds_node_tables(database_connection::connection& connection);
// What the engine's integrity check finds wrong with the connection's
// database, printable; no result when it finds nothing.
std::optional<std::string> integrity_problem(database_connection::connection& connection);

// write_transaction on a connection of `source`.

class source_write {
 public:
  explicit source_write(const source& src) : lease_(lease(src)), transaction_(*lease_) {}
  database_connection::connection& connection() { return *lease_; }
  void commit() { transaction_.commit(); }

 private:
  connection_lease lease_;
  transaction transaction_;
};

}  // namespace vellamesh::database_connection
