// The connections a node handle keeps: a mutex-guarded list of idle
// connections to one database file, leased for one use at a time.
//
// Every lease first looks at the file now at the database path (device and
// inode). When it is not the file the pool's connections were opened on
// (moved, replaced, removed), the idle connections are closed, the lease
// waits (at most the busy timeout) until every leased one is given back,
// the earlier file's write-ahead log is checkpointed into it and emptied
// (it keeps the database's name, and the file now there would read it),
// and the pool starts over on the file now there, once it is found to be a
// node's database; a connection given back from the earlier file is
// closed, never kept. So no kept connection is used on a file that has
// left the path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "vellamesh/store/database_connection.h"
#include "store/file_registry.h"
#include "store/source.h"

namespace vellamesh::database_connection {

class connection_pool {
 public:
  // Opens the first connection, which checks that the file is a node's
  // database (common::Error: not_found when there is none, corrupt when it
  // is not a node's).
  connection_pool(std::filesystem::path database, std::chrono::milliseconds busy_timeout);
  connection_pool(const connection_pool&) = delete;
  connection_pool& operator=(const connection_pool&) = delete;

  connection_lease lease();
  // Takes a connection back from a lease of `generation`.
  void give_back(database_connection::connection connection, std::uint64_t generation);

 private:
  // The first connection to the file `identity`, checked to hold a node.
  connection open_checked(const file_registry::file_identity& identity);
  // Checkpoints the earlier file's log into it and empties the log.
  void finish_log(database_connection::connection& connection);
  // With `lock` held: starts over on the file now at the path.
  void follow_replacement(std::unique_lock<std::mutex>& lock,
                          const file_registry::file_identity& now_there);

  const std::filesystem::path database_;
  const std::chrono::milliseconds busy_timeout_;
  std::mutex mutex_;
  std::condition_variable returned_;
  file_registry::file_identity identity_;
  std::uint64_t generation_ = 0;  // counts the files the pool was on
  long leased_ = 0;
  std::vector<connection> idle_;
};

}  // namespace vellamesh::database_connection
