#include "store/connection_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_query/keys.h"
#include "common/paths.h"
#include "store/live_format.h"
#include "store/node_names.h"

namespace vellamesh::database_connection {
namespace {

using file_registry::file_identity;

[[noreturn]] void no_database(const std::filesystem::path& database) {
  throw node_names::no_node_database(database);
}

// A folder in the database's place holds no node's database, as nothing
// there does: not_found, from node::open and from every call after.
file_identity identity_now(const std::filesystem::path& database) {
  const auto identity = file_registry::identity_of_non_folder(database);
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

// Writes the committed pages of the log into the file of `connection`,
// which may have left the path, and empties the log. The engine neither
// checkpoints nor removes the log of a file that has moved when its last
// connection closes.
int finish_log(connection& connection) {
  sqlite3* handle = connection.handle();
  if (sqlite3_get_autocommit(handle) == 0)
    sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  // A connection that has not yet read the file has not opened its log,
  // and would checkpoint nothing.
  sqlite3_exec(handle, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  return sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Why the connection's file is not a node's database, as the engine's
// code for it (SQLITE_NOTADB for a file that is no database at all, 0 for
// one without the node's tables); no result when it is one.
std::optional<int> foreign_file_code(connection& connection) {
  try {
    const auto missing = missing_node_tables(connection);
    if (!missing) return SQLITE_NOTADB;
    if (!missing->empty()) return 0;
    return std::nullopt;
  } catch (const common::Error& e) {
    if (e.code() != common::ErrorCode::corrupt) throw;
    return e.engine_code();
  }
}

common::Error other_node(const std::filesystem::path& database) {
  return common::Error(paths::shown(database) +
                           " now holds another node than the one this handle serves; no call "
                           "serves it until the node is opened again",
                       common::ErrorCode::other_node);
}

// The batches open on this thread, innermost last.
thread_local std::vector<std::pair<const connection_pool*, connection*>> open_batches;

}  // namespace

connection_pool::batch_scope::batch_scope(const connection_pool& pool, connection& connection) {
  open_batches.emplace_back(&pool, &connection);
}

connection_pool::batch_scope::~batch_scope() { open_batches.pop_back(); }

connection* connection_pool::batch_connection() const {
  for (auto it = open_batches.rbegin(); it != open_batches.rend(); ++it)
    if (it->first == this) return it->second;
  return nullptr;
}

connection_pool::connection_pool(std::filesystem::path database,
                                 std::chrono::milliseconds busy_timeout)
    : database_(std::move(database)), busy_timeout_(busy_timeout) {
  for (std::size_t i = slot_count(); i > 0; --i) slots_.push_back(std::make_unique<slot>());
  const file_identity file = identity_now(database_);
  fill_slots(file, open_checked(file), *slots_.front());
}

connection_pool::~connection_pool() {
  const std::lock_guard lock(mutex_);
  if (file_registry::identity_of(database_) != file_) leave_file();
  else finish_if_last();
}

void connection_pool::switch_to_wal(connection& connection) const {
  // The switch takes the exclusive lock, and while another program holds a
  // lock the engine refuses it at once, without its busy wait.
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout_;
  for (;;) {
    try {
      const auto mode = connection.run("PRAGMA journal_mode");
      if (mode.empty() || mode[0].empty() || mode[0][0] != common::Value(std::string("wal")))
        connection.run("PRAGMA journal_mode=WAL");
      return;
    } catch (const common::Error& e) {
      if (e.code() != common::ErrorCode::busy || std::chrono::steady_clock::now() >= deadline)
        throw;
      sqlite3_sleep(1);
    }
  }
}

connection connection_pool::open_checked(const file_identity& identity) {
  database_connection::connection connection = open_kept(database_, busy_timeout_, identity);
  if (const auto engine_code = foreign_file_code(connection))
    throw common::Error(paths::shown(database_) + " is not a node's database",
                        common::ErrorCode::corrupt, *engine_code);
  live_format::require_known_format(connection, database_);
  if (node_key_) require_same_node(connection, identity);
  else node_key_.emplace(database_query::first_rsa_public_key_hex(connection));
  live_format::prepare_for_writing(connection, database_);
  switch_to_wal(connection);
  return connection;
}

void connection_pool::require_same_node(connection& replacement, const file_identity& file) {
  if (database_query::first_rsa_public_key_hex(replacement) == *node_key_) return;
  other_node_file_ = file;
  throw other_node(database_);
}

connection_lease connection_pool::lease() {
  // The batch holds the write lock on its file: its calls go on there.
  if (connection* batch = batch_connection()) return connection_lease(batch);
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
    follow_replacement(lock, mine);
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
  {
    slot& s = *slots_[ticket.slot];
    const std::lock_guard lock(s.mutex);
    if (s.generation == ticket.generation) {
      // One left inside a transaction (its rollback failed) is closed, and
      // closed before it counts as given back.
      if (sqlite3_get_autocommit(given.handle()) != 0) {
        s.idle.push_back(std::move(given));
      } else {
        const connection closing = std::move(given);
      }
      --s.leased;
      return;
    }
  }
  {
    const std::lock_guard lock(mutex_);
    give_back_left(std::move(given));
  }
  changed_.notify_all();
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
  {
    const std::lock_guard lock(mutex_);
    --left_leased_;
    finish_if_last();
  }
  changed_.notify_all();
}

void connection_pool::give_back_left(connection given) {
  if (left_keeper_) {
    const connection closing = std::move(given);
  } else {
    left_keeper_.emplace(std::move(given));
  }
  --left_leased_;
  finish_if_last();
}

void connection_pool::finish_if_last() {
  if (left_leased_ == 0 && left_keeper_ && finish_log(*left_keeper_) == SQLITE_OK)
    left_keeper_.reset();
}

void connection_pool::follow_replacement(std::unique_lock<std::mutex>& lock, slot& first) {
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout_;
  // The file left last is done with before the slots go on with another.
  const auto wait_for_left_file = [&] {
    if (!changed_.wait_until(lock, deadline, [this] { return left_leased_ == 0; }))
      throw common::Error("the database " + paths::shown(database_) +
                              " was replaced while calls on the earlier file were running",
                          common::ErrorCode::busy);
    if (!left_keeper_) return;
    const int rc = finish_log(*left_keeper_);
    if (rc != SQLITE_OK)
      throw common::Error("the database " + paths::shown(database_) +
                              " was replaced, and the earlier file's write-ahead log cannot be "
                              "finished: " +
                              sqlite3_errmsg(left_keeper_->handle()),
                          common::ErrorCode::busy);
    left_keeper_.reset();
  };
  wait_for_left_file();
  // Looked at again: the file may have changed once more while this waited.
  const file_identity now_there = identity_now(database_);
  if (file_ != now_there) {
    leave_file();
    file_ = now_there;
    wait_for_left_file();
  }
  if (serving_) return;
  // Refused once, a file is not read again for each call.
  if (now_there == other_node_file_) throw other_node(database_);
  fill_slots(now_there, open_checked(now_there), first);
}

void connection_pool::leave_file() {
  ++generation_;  // what is leased from now on is of the next file
  serving_ = false;
  std::vector<connection> idle;
  for (const auto& s : slots_) {
    const std::lock_guard lock(s->mutex);
    left_leased_ += s->leased;
    s->leased = 0;
    s->generation = generation_;
    s->file = {};
    std::move(s->idle.begin(), s->idle.end(), std::back_inserter(idle));
    s->idle.clear();
  }
  if (!idle.empty() && !left_keeper_) left_keeper_.emplace(std::move(idle.back()));
  idle.clear();
  finish_if_last();
}

void connection_pool::fill_slots(const file_identity& file, connection first_connection,
                                 slot& first) {
  for (const auto& s : slots_) {
    const std::lock_guard lock(s->mutex);
    s->file = file;
    if (s.get() == &first) s->idle.push_back(std::move(first_connection));
  }
  file_ = file;
  serving_ = true;
}

}  // namespace vellamesh::database_connection
