// The connections a node handle keeps, to one database file.
//
// Threads take them from slots: each thread uses one slot (threads are
// spread over them in turn), and a slot has a lock of its own and the idle
// connections given back to it, so that threads reading at once do not
// queue on one lock. A lease lasts one use.
//
// Every lease first looks at the file now at the database path (device and
// inode). When it is not the file the pool's connections were opened on
// (moved, replaced, removed), the pool starts over: every slot is emptied
// and leases nothing until it is done; the idle connections are set aside,
// and the one starting over waits (at most the busy timeout) until every
// leased one is given back; the earlier file's write-ahead log is
// checkpointed into it and emptied (it keeps the database's name, and the
// file now there would read it); and the slots go on with the file now
// there, once it is found to be a node's database. A connection given back
// from the earlier file is closed, never kept. So no kept connection is
// used on a file that has left the path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vellamesh/store/database_connection.h"
#include "common/adaptive_mutex.h"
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
  // The bound of one wait for a lock, on every connection of the pool.
  std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }
  // Takes a connection back from the lease `ticket`.
  void give_back(database_connection::connection connection, lease_ticket ticket);

 private:
  struct alignas(64) slot {
    common::adaptive_mutex mutex;
    // The file its leases are on; none (inode 0) while the pool starts over.
    file_registry::file_identity file;
    std::uint64_t generation = 0;  // of the pool, when `file` was set
    long leased = 0;               // its leases of that file
    std::vector<connection> idle;  // on that file
  };

  // Whether `s` is on `now_there`; if so the lease is counted there, with
  // `ticket`'s generation, and `idle` has a connection when `s` had one.
  bool claim(slot& s, const file_registry::file_identity& now_there,
             std::optional<connection>& idle, lease_ticket& ticket);
  connection_lease open_leased(const file_registry::file_identity& file, lease_ticket ticket);
  // Counts a lease as given back, its connection closed.
  void count_down(lease_ticket ticket);
  // The first connection to the file `identity`, checked to hold a node.
  connection open_checked(const file_registry::file_identity& identity);
  // Checkpoints the earlier file's log into it and empties the log.
  void finish_log(database_connection::connection& connection);
  // With `lock` on `mutex_` held: starts over on the file now at the path.
  void follow_replacement(std::unique_lock<std::mutex>& lock,
                          const file_registry::file_identity& now_there, slot& first);
  // With `mutex_` held, under each slot's lock: the slots leave their
  // file, their counts and idle connections go to the pool ...
  void empty_slots();
  // ... and go on with `file`, `first` with the first connection.
  void fill_slots(const file_registry::file_identity& file, connection first_connection,
                  slot& first);

  const std::filesystem::path database_;
  const std::chrono::milliseconds busy_timeout_;
  std::vector<std::unique_ptr<slot>> slots_;

  // Starting over: taken before any slot's lock, never while holding one.
  std::mutex mutex_;
  std::condition_variable changed_;
  file_registry::file_identity file_;  // the file the slots are on, or are to go on
  std::uint64_t generation_ = 0;       // counts the files the pool was on
  bool starting_over_ = false;
  long earlier_leased_ = 0;            // leases not given back from emptied slots
  std::vector<connection> set_aside_;  // the emptied slots' idle connections
};

}  // namespace vellamesh::database_connection
