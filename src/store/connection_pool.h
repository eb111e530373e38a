// The connections a node handle keeps, to one database file.
//
// Threads take them from slots: each thread uses one slot (threads are
// spread over them in turn), and a slot has a lock of its own and the idle
// connections given back to it, so that threads reading at once do not
// queue on one lock. A lease lasts one use.
//
// Every lease first looks at the file now at the database path (device and
// inode). When it is not the file the pool's connections were opened on
// (moved, replaced, removed), the pool leaves that file: every slot is
// emptied and leases nothing until the pool has gone on; its leases are
// counted as the earlier file's, and one of its idle connections is kept,
// the others closed. The last connection on the earlier file, whether kept
// or the last lease given back, writes the file's write-ahead log into it
// and empties it before it closes: the log keeps the database's name, and
// the file now there would read it as its own. Meanwhile the one that
// found the change waits (at most the busy timeout) for that, and then
// the slots go on with the file now there, once it is found to be a
// node's database of this release's format or an earlier one (upgraded
// then, as on the first connection) that holds the identity the first
// connection found (the public key of its first rsa row): a file of another
// node (or of none) is refused with other_node before any connection on it
// is leased or anything in it changes, for every lease while it is there.
// A connection given back from the earlier file is never
// kept for another lease. So no kept connection is used on a file that has
// left the path, and none opens on the file now there while the earlier
// one has a log to finish (see also file_registry.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // is not a node's, newer_format for a later release's), upgrades an
  // earlier release's form, and reads the node's identity.
  connection_pool(std::filesystem::path database, std::chrono::milliseconds busy_timeout);
  connection_pool(const connection_pool&) = delete;
  connection_pool& operator=(const connection_pool&) = delete;
  // With no lease out: a file that has left the path since the last lease
  // has its log finished as when the pool leaves it.
  ~connection_pool();

  // A kept connection; on a thread with a batch open on this pool, the
  // batch's.
  connection_lease lease();

  // A batch open on this thread, on `connection` (leased from this pool),
  // while it lives: leases on this thread are the batch's connection.
  class batch_scope {
   public:
    batch_scope(const connection_pool& pool, connection& connection);
    batch_scope(const batch_scope&) = delete;
    batch_scope& operator=(const batch_scope&) = delete;
    ~batch_scope();
  };
  // The connection of the batch open on this pool on this thread, if any.
  connection* batch_connection() const;
  // The bound of one wait for a lock, on every connection of the pool.
  std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }
  // Takes a connection back from the lease `ticket`.
  void give_back(database_connection::connection connection, lease_ticket ticket);

 private:
  struct alignas(64) slot {
    common::adaptive_mutex mutex;
    // The file its leases are on; none (inode 0) while the pool goes over
    // to another.
    file_registry::file_identity file;
    std::uint64_t generation = 0;  // of the pool, since its last file was left
    long leased = 0;               // its leases of that file
    std::vector<connection> idle;  // on that file
  };

  // Whether `s` is on `now_there`; if so the lease is counted there, with
  // `ticket`'s generation, and `idle` has a connection when `s` had one.
  bool claim(slot& s, const file_registry::file_identity& now_there,
             std::optional<connection>& idle, lease_ticket& ticket);
  connection_lease open_leased(const file_registry::file_identity& file, lease_ticket ticket);
  // Counts a lease that has no connection (its opening failed) as given back.
  void count_down(lease_ticket ticket);
  // The first connection to the file `identity`, checked to hold a node
  // (the one of `node_key_` once that is known), upgraded.
  connection open_checked(const file_registry::file_identity& identity);
  // Switches the connection's file to WAL mode, waiting for other
  // programs' locks at most the busy timeout.
  void switch_to_wal(connection& connection) const;
  // With `mutex_` held: the connection, to a file that replaced the pool's,
  // refused unless it holds the node's identity.
  void require_same_node(connection& replacement, const file_registry::file_identity& file);

  // With `lock` on `mutex_` held: goes over to the file now at the path.
  void follow_replacement(std::unique_lock<std::mutex>& lock, slot& first);
  // With `mutex_` held, under each slot's lock: the slots leave their file,
  // their leases counted as the left file's, one idle connection kept ...
  void leave_file();
  // ... and go on with `file`, `first` with the first connection.
  void fill_slots(const file_registry::file_identity& file, connection first_connection,
                  slot& first);
  // With `mutex_` held: a lease of the left file given back, and ...
  void give_back_left(connection connection);
  // ... once none is out, its last connection finishes its log and closes.
  void finish_if_last();

  const std::filesystem::path database_;
  const std::chrono::milliseconds busy_timeout_;
  std::vector<std::unique_ptr<slot>> slots_;

  // Going over: taken before any slot's lock, never while holding one.
  std::mutex mutex_;
  std::condition_variable changed_;
  file_registry::file_identity file_;  // the file the slots are on, or are to go on
  bool serving_ = false;               // whether the slots are on `file_`
  std::uint64_t generation_ = 0;       // counts the files the pool has left
  // The file the pool left last: its leases not given back, and the
  // connection on it that finishes its log (kept while that fails).
  long left_leased_ = 0;
  std::optional<connection> left_keeper_;
  // The node's identity, as its first connection read it, and the last
  // file at the path refused for holding another.
  std::optional<std::optional<std::string>> node_key_;
  file_registry::file_identity other_node_file_{};
};

}  // namespace vellamesh::database_connection
