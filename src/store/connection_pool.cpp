#include "store/connection_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <sqlite3.h>

#include "vellamesh/common/error.h"
#include "common/paths.h"
#include "store/node_names.h"

namespace vellamesh::database_connection {
namespace {

using file_registry::file_identity;

[[noreturn]] void no_database(const std::filesystem::path& database) {
  throw node_names::no_node_database(database);
}

file_identity identity_now(const std::filesystem::path& database) {
  const auto identity = file_registry::identity_of(database);
  if (!identity) no_database(database);
  return *identity;
}

// Threads numbered in the order they first lease, so that the threads of
// a service, started together, fall into different slots.
std::size_t this_threads_number() {
  static std::atomic<std::size_t> threads_seen{0};
  thread_local const std::size_t number = threads_seen.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::size_t slot_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 64);
}

}  // namespace

connection_pool::connection_pool(std::filesystem::path database,
                                 std::chrono::milliseconds busy_timeout)
    : database_(std::move(database)), busy_timeout_(busy_timeout) {
  for (std::size_t i = slot_count(); i > 0; --i) slots_.push_back(std::make_unique<slot>());
  const file_identity file = identity_now(database_);
  fill_slots(file, open_checked(file), *slots_.front());
}

connection connection_pool::open_checked(const file_identity& identity) {
  database_connection::connection connection = open_kept(database_, busy_timeout_, identity);
  if (!holds_node_tables(connection))
    throw common::Error(paths::shown(database_) + " is not a node's database",
                        common::ErrorCode::corrupt);
  const auto mode = connection.run("PRAGMA journal_mode");
  if (mode.empty() || mode[0].empty() || mode[0][0] != common::Value(std::string("wal")))
    connection.run("PRAGMA journal_mode=WAL");
  return connection;
}

connection_lease connection_pool::lease() {
  const std::size_t index = this_threads_number() % slots_.size();
  slot& mine = *slots_[index];
  for (;;) {
    const file_identity now_there = identity_now(database_);
    std::optional<connection> idle;
    lease_ticket ticket{0, index};
    if (claim(mine, now_there, idle, ticket)) {
      if (idle) return connection_lease(std::move(*idle), this, ticket);
      return open_leased(now_there, ticket);
    }
    std::unique_lock lock(mutex_);
    follow_replacement(lock, now_there, mine);
  }
}

bool connection_pool::claim(slot& s, const file_identity& now_there,
                            std::optional<connection>& idle, lease_ticket& ticket) {
  const std::lock_guard lock(s.mutex);
  if (s.file != now_there) return false;
  ++s.leased;
  ticket.generation = s.generation;
  if (!s.idle.empty()) {
    idle.emplace(std::move(s.idle.back()));
    s.idle.pop_back();
  }
  return true;
}

connection_lease connection_pool::open_leased(const file_identity& file, lease_ticket ticket) {
  try {
    return connection_lease(open_kept(database_, busy_timeout_, file), this, ticket);
  } catch (...) {
    count_down(ticket);
    throw;
  }
}

void connection_pool::give_back(connection given, lease_ticket ticket) {
  // A connection left inside a transaction (its rollback failed) or on an
  // earlier file is closed, never kept; closed before it counts as given
  // back, so a pool starting over finds its claim released.
  if (sqlite3_get_autocommit(given.handle()) != 0) {
    slot& s = *slots_[ticket.slot];
    const std::lock_guard lock(s.mutex);
    if (s.generation == ticket.generation) {
      s.idle.push_back(std::move(given));
      --s.leased;
      return;
    }
  }
  { const connection closing = std::move(given); }
  count_down(ticket);
}

void connection_pool::count_down(lease_ticket ticket) {
  {
    slot& s = *slots_[ticket.slot];
    const std::lock_guard lock(s.mutex);
    if (s.generation == ticket.generation) {
      --s.leased;
      return;
    }
  }
  // A lease of an emptied slot: the one starting over waits for it.
  {
    const std::lock_guard lock(mutex_);
    --earlier_leased_;
  }
  changed_.notify_all();
}

void connection_pool::follow_replacement(std::unique_lock<std::mutex>& lock,
                                         const file_identity& now_there, slot& first) {
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout_;
  const auto replaced_under_calls = [this] {
    return common::Error("the database " + paths::shown(database_) +
                             " was replaced while calls on the earlier file were running",
                         common::ErrorCode::busy);
  };
  if (!changed_.wait_until(lock, deadline, [this] { return !starting_over_; }))
    throw replaced_under_calls();
  if (file_ == now_there) return;  // another call has followed it
  starting_over_ = true;
  struct done_guard {
    connection_pool& pool;
    ~done_guard() {
      pool.starting_over_ = false;
      pool.changed_.notify_all();
    }
  } done{*this};
  empty_slots();
  if (!changed_.wait_until(lock, deadline, [this] { return earlier_leased_ == 0; }))
    throw replaced_under_calls();
  if (!set_aside_.empty()) finish_log(set_aside_.back());
  set_aside_.clear();
  fill_slots(now_there, open_checked(now_there), first);
}

void connection_pool::empty_slots() {
  ++generation_;  // what is leased from now on is of the next file
  file_ = {};
  for (const auto& s : slots_) {
    const std::lock_guard lock(s->mutex);
    earlier_leased_ += s->leased;
    s->leased = 0;
    s->generation = generation_;
    s->file = {};
    std::move(s->idle.begin(), s->idle.end(), std::back_inserter(set_aside_));
    s->idle.clear();
  }
}

void connection_pool::fill_slots(const file_identity& file, connection first_connection,
                                 slot& first) {
  for (const auto& s : slots_) {
    const std::lock_guard lock(s->mutex);
    s->file = file;
    if (s.get() == &first) s->idle.push_back(std::move(first_connection));
  }
  file_ = file;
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

}  // namespace vellamesh::database_connection
