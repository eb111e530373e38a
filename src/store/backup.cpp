#include "store/backup.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <optional>
#include <cstdio>
#include <string_view>

#include <unistd.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/store/database_connection.h"
#include "common/durable_file.h"
#include "common/paths.h"
#include "common/small_file.h"
#include "common/unique_fd.h"
#include "store/connection_pool.h"
#include "store/format.h"
#include "store/node_files.h"
#include "store/node_names.h"
#include "store/source.h"

namespace vellamesh::backup {
namespace {

namespace fs = std::filesystem;
namespace db = database_connection;
using db::connection;

// The busy wait of the connections to the live database that a free
// call's backup and a restore open.
constexpr std::chrono::milliseconds kBound{db::kBusyTimeoutMs};

// Pages copied in one step of a backup: the source is read-locked only
// for a step at a time.
constexpr int kPagesPerStep = 64;
// A backup restarts when another connection writes the source between two
// steps; after this many restarts the rest is copied in one step, so that
// a busy writer cannot hold a backup off for ever (in WAL mode a long read
// holds up no writer).
constexpr int kRestartsBeforeOneStep = 3;

constexpr std::array<const char*, 3> kCompanions = {"-wal", "-shm", "-journal"};

bool is_busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

std::string shown(const fs::path& path) { return paths::shown(path); }

// A file of this backup's own, being written or read, which no other
// connection opens: it needs no claim in the file registry.
connection open_own(const fs::path& file, const fs::path& named, db::open_options::access how) {
  return db::open_database({.path = file, .how = how, .claim = false, .named = named});
}

// A backup read, whoever made it: no lock, and no -wal or -shm made beside
// it even when its header says WAL mode, as a copy of a WAL database's
// does; and read as a file from elsewhere, which runs nothing of its own
// and is whole before anything else reads it.
connection open_untrusted(const fs::path& file, const fs::path& named) {
  return db::open_database({.path = file,
                            .how = db::open_options::access::unchanging,
                            .claim = false,
                            .named = named,
                            .untrusted = true});
}

// A backup holds the node's schema of its own version and nothing else: a
// trigger, a view, another table or a statement of another program's would
// run, or be served, in the live node once restored.
void require_node_schema(connection& connection, const std::string& what) {
  if (auto refused = format::refusal(format::describe(connection), what)) throw std::move(*refused);
}

// The pairs after the first: a restore takes them in with the rest, and
// the next one sets them aside as key files, named as the node's own.
void require_later_pairs_usable(connection& connection, const std::string& what) {
  const auto pairs = database_query::numbered_rsa_hex_keys_on(connection);
  for (std::size_t i = 1; i < pairs.size(); ++i)
    if (const auto problem = database_query::pair_problem(pairs[i].keys))
      throw common::Error(what + " holds an unusable key pair in the rsa row " +
                              std::to_string(pairs[i].id) + ": " + *problem,
                          common::ErrorCode::bad_key);
}

// The pair of the node database on `connection`, opened untrusted (its
// integrity checked already); `what` names the file in the errors.
database_query::rsa_hex_keys checked_pair(database_connection::connection& connection,
                                          const std::string& what) {
  if (!db::holds_node_tables(connection))
    throw common::Error(what + " is not a node's database: it lacks the node's tables",
                        common::ErrorCode::corrupt);
  require_node_schema(connection, what);
  database_query::rsa_hex_keys pair;
  try {
    pair = database_query::usable_rsa_hex_keys(connection);
  } catch (const common::Error& e) {
    throw common::Error(what + " holds no usable key pair: " + std::string(e.what()), e.code());
  }
  require_later_pairs_usable(connection, what);
  return pair;
}

struct backup_finisher {
  void operator()(sqlite3_backup* b) const noexcept { sqlite3_backup_finish(b); }
};
using backup_handle = std::unique_ptr<sqlite3_backup, backup_finisher>;

backup_handle start_backup(connection& to, connection& from, const fs::path& target) {
  backup_handle handle(sqlite3_backup_init(to.handle(), "main", from.handle(), "main"));
  if (!handle)
    throw common::Error("cannot write " + shown(target) + ": " + sqlite3_errmsg(to.handle()),
                        db::code_of_result(sqlite3_extended_errcode(to.handle())));
  return handle;
}

// "5 s", "250 ms": a busy wait's bound as a message names it.
std::string duration_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

// `what` failed at a step with `rc`, after a busy wait of at most `bound`:
// "<what>: <why><tail>".
[[noreturn]] void step_failed(int rc, connection& to, std::chrono::milliseconds bound,
                              const std::string& what, std::string_view tail = "") {
  const std::string why =
      is_busy(rc)
          ? "it stayed locked by another program for " + duration_text(bound)
          // A step's failure in the destination is not always the
          // connection's error: then the code alone tells it.
          : std::string(sqlite3_errcode(to.handle()) == SQLITE_OK ? sqlite3_errstr(rc)
                                                                  : sqlite3_errmsg(to.handle()));
  throw common::Error(what + ": " + why + std::string(tail), db::code_of_result(rc));
}

// Each step waits for a lock as both connections' busy waits do, at most
// `bound`.
void copy_in_steps(connection& from, connection& to, std::chrono::milliseconds bound,
                   const fs::path& database) {
  const std::string what = "cannot back up " + shown(database);
  const backup_handle handle = start_backup(to, from, database);
  int restarts = 0;
  int last_remaining = -1;
  for (;;) {
    const int pages = restarts >= kRestartsBeforeOneStep ? -1 : kPagesPerStep;
    const int rc = sqlite3_backup_step(handle.get(), pages);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK) step_failed(rc, to, bound, what);
    const int remaining = sqlite3_backup_remaining(handle.get());
    if (last_remaining >= 0 && remaining > last_remaining) ++restarts;
    last_remaining = remaining;
  }
}

[[noreturn]] void refuse_destination(const fs::path& destination, const std::string& why) {
  throw common::Error(
      "cannot back up to " + shown(destination) + ": " + why + "; nothing was written",
      common::ErrorCode::bad_input);
}

// "<file>." [attempt "."] YYYYMMDDTHHMMSSZ, as a pair is set aside.
bool is_set_aside_of(std::string_view name, std::string_view file) {
  if (!name.starts_with(file) || name.size() < file.size() + 17 || name[file.size()] != '.')
    return false;
  const std::string_view time = name.substr(name.size() - 16);
  const std::string_view attempt = name.substr(file.size() + 1, name.size() - file.size() - 17);
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(time.substr(0, 8)) && time[8] == 'T' && digits(time.substr(9, 6)) &&
         time[15] == 'Z' &&
         (attempt.empty() ||
          (attempt.ends_with('.') && digits(attempt.substr(0, attempt.size() - 1))));
}

// What the file `name` of a node folder holding `database` is to the node,
// if it is one that the folder holds or its programs would make.
std::optional<std::string> node_file_kind(const std::string& name, const fs::path& database) {
  const std::string db = database.filename().string();
  if (name == db) return "the node's database itself";
  for (const char* suffix : kCompanions)
    if (name == db + suffix) return "the node's database itself";
  for (const char* key : {node_files::kSecretKeyFile, node_files::kPublicKeyFile}) {
    if (name == key) return std::string("the node's ") + key;
    if (is_set_aside_of(name, key)) return "a key file the node set aside";
  }
  if (name == node_names::kConfigFileName) return "the node's config.json";
  if (name == "vellamesh" || name == "vellamesh-key") return "a program of the node";
  return std::nullopt;
}

std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The node file that the existing file `target` is (a hard link of it).
std::optional<std::string> linked_node_file(const struct stat& target, const fs::path& database) {
  const fs::path folder = database.parent_path();
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto kind = node_file_kind(it->path().filename().string(), database);
    const auto st = kind ? stat_of(it->path()) : std::nullopt;
    if (st && same_file(*st, target)) return kind;
  }
  return std::nullopt;
}

// The node folder is compared by its identity, so that a name through
// "..", a link or a bind mount is seen through, and an existing file by its
// own, for a hard link.
std::optional<std::string> node_file_at(const fs::path& destination, const fs::path& database) {
  const fs::path target = paths::absolute(destination);
  const auto folder = stat_of(database.parent_path());
  const auto parent = stat_of(target.parent_path());
  if (folder && parent && same_file(*folder, *parent))
    if (auto kind = node_file_kind(target.filename().string(), database)) return kind;
  if (const auto st = stat_of(target)) return linked_node_file(*st, database);
  return std::nullopt;
}

// An existing file is replaced only when it is an earlier backup: an
// SQLite file with the node's tables, read without running anything.
void require_earlier_backup(const fs::path& destination) {
  const std::string not_backup = "it is a file that is no backup of a node";
  if (!is_database_file(destination)) refuse_destination(destination, not_backup);
  bool node_tables = false;
  try {
    connection existing = open_untrusted(destination, destination);
    node_tables = db::holds_node_tables(existing);
  } catch (const common::Error&) {
  }
  if (!node_tables) refuse_destination(destination, not_backup);
}

// The destination's refusals, before anything is written.
void require_destination(const fs::path& database, const fs::path& destination) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(destination, ec);
  if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular)
    refuse_destination(destination, "it is not a regular file");
  if (const auto kind = node_file_at(destination, paths::absolute(database)))
    refuse_destination(destination, "it is " + *kind);
  if (status.type() == fs::file_type::regular) require_earlier_backup(destination);
}

void require_database(const fs::path& database, const std::string& what) {
  std::error_code ec;
  if (!fs::is_regular_file(database, ec))
    throw common::Error(what + ": " + shown(database) + " is not a node's database file",
                        common::ErrorCode::not_found);
}

// The copy's file in the destination's folder, removed unless it took the
// destination's name. It holds an flock on the file while it lives, by
// which a later backup tells a killed backup's file from a running one's.
class temporary {
 public:
  explicit temporary(const fs::path& destination) {
    remove_abandoned(destination);
    for (;;) {
      common::unique_fd fd =
          durable_file::make_temporary(destination, durable_file::kOwnerOnly, name_);
      if (!fd.valid()) {
        const int err = errno;
        throw common::Error("cannot write " + shown(destination) + ": " + common::errno_text(err),
                            common::code_of_errno(err));
      }
      ::flock(fd.get(), LOCK_EX);
      // Another backup's clean-up may have removed it before it was locked.
      if (names_this(fd)) {
        lock_.emplace(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        return;
      }
    }
  }
  temporary(const temporary&) = delete;
  temporary& operator=(const temporary&) = delete;
  ~temporary() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }
  void renamed() { name_.clear(); }

 private:
  bool names_this(const common::unique_fd& fd) const {
    struct stat by_name {
    }, by_fd{};
    return ::stat(name_.c_str(), &by_name) == 0 && ::fstat(fd.get(), &by_fd) == 0 &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
  }
  // The files of backups to `destination` that were killed: no process
  // holds their flock.
  static void remove_abandoned(const fs::path& destination) {
    for (const fs::path& left : durable_file::find_leftovers(destination)) {
      const common::unique_fd fd(::open(left.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(left.c_str());
    }
  }

  std::optional<common::unique_fd> lock_;  // a descriptor of the file, holding its flock
  std::string name_;
};

void move_into_place(const temporary& temp, const fs::path& destination) {
  if (std::rename(temp.name().c_str(), destination.c_str()) != 0) {
    const int err = errno;
    throw common::Error(
        "cannot write " + shown(destination) + ": rename: " + common::errno_text(err),
        common::code_of_errno(err));
  }
  const fs::path folder = destination.parent_path();
  durable_file::sync_file(folder.empty() ? "." : folder);
}

}  // namespace

void write_backup(const db::source& src, const fs::path& destination) {
  const fs::path& database = src.database;
  require_database(database, "cannot back up");
  require_destination(database, destination);
  temporary temp(destination);
  {
    // A handle's own connection and bound, or a connection of its own for
    // a free call.
    db::connection_lease from =
        src.pool ? src.pool->lease() : db::connection_lease(db::open_database({.path = database}));
    const std::chrono::milliseconds bound = src.pool ? src.pool->busy_timeout() : kBound;
    // No one sees the copy before it is flushed and renamed, so the engine
    // need not journal or flush it; the copy's header keeps the journal
    // mode of the database.
    connection to = open_own(temp.name(), destination, db::open_options::access::read_write);
    to.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
    copy_in_steps(*from, to, bound, database);
  }
  durable_file::sync_file(temp.name());
  try {
    const std::string copy_name = "the backup of " + shown(database);
    connection copy = open_untrusted(temp.name(), copy_name);
    checked_pair(copy, copy_name);
  } catch (const common::Error& e) {
    throw common::Error(std::string(e.what()) + "; nothing was written", e.code());
  }
  move_into_place(temp, destination);
  temp.renamed();
}

void write_backup(const fs::path& database, const fs::path& destination) {
  write_backup(db::source{database, {}, nullptr}, destination);
}

struct restore_session::handles {
  connection from;
  connection to;
  database_query::rsa_hex_keys pair;
  fs::path database;
  backup_handle backup;
};

namespace {

void require_backup_alone(const fs::path& backup_file, const fs::path& database) {
  std::error_code ec;
  if (!fs::is_regular_file(backup_file, ec))
    throw common::Error(shown(backup_file) + " is not a backup file; nothing was changed",
                        common::ErrorCode::not_found);
  if (!database.empty() && fs::exists(database, ec) && fs::equivalent(backup_file, database, ec))
    throw common::Error(
        shown(backup_file) + " is the node's database itself, not a backup; nothing was changed",
        common::ErrorCode::bad_input);
  // A log beside the file holds changes the file alone lacks, or the undo of
  // half a change in it: what would be checked is not what was saved.
  for (const char* suffix : {"-wal", "-journal"})
    if (fs::exists(backup_file.string() + suffix, ec))
      throw common::Error(shown(backup_file) + " has a " + suffix +
                              " beside it (a program uses it, or one that did crashed): open "
                              "it once with the database engine, or make the backup again; "
                              "nothing was changed",
                          common::ErrorCode::bad_input);
}

// The backup to restore, whole, opened as a file from elsewhere.
connection open_backup(const fs::path& backup_file) {
  try {
    return open_untrusted(backup_file, backup_file);
  } catch (const common::Error& e) {
    throw common::Error(std::string(e.what()) + "; nothing was changed", e.code());
  }
}

database_query::rsa_hex_keys backup_pair(connection& from, const fs::path& backup_file) {
  try {
    return checked_pair(from, shown(backup_file));
  } catch (const common::Error& e) {
    throw common::Error(std::string(e.what()) + "; nothing was changed", e.code());
  }
}

}  // namespace

database_query::rsa_hex_keys read_backup(const fs::path& backup_file) {
  require_backup_alone(backup_file, {});
  connection from = open_backup(backup_file);
  return backup_pair(from, backup_file);
}

restore_session::restore_session(const fs::path& backup_file, const fs::path& database) {
  const std::string what = "cannot restore into " + shown(database);
  require_backup_alone(backup_file, database);
  connection from = open_backup(backup_file);
  database_query::rsa_hex_keys pair = backup_pair(from, backup_file);
  require_database(database, what);
  connection to = db::open_database({.path = database});
  // The commit is flushed before the caller goes on to the key files.
  to.exec("PRAGMA synchronous=FULL");
  backup_handle backup = start_backup(to, from, database);
  handles_.reset(
      new handles{std::move(from), std::move(to), std::move(pair), database, std::move(backup)});
  // A step of no pages takes the database's write lock and keeps it until
  // the backup ends.
  const int rc = sqlite3_backup_step(handles_->backup.get(), 0);
  if (rc != SQLITE_OK && rc != SQLITE_DONE)
    step_failed(rc, handles_->to, kBound, what,
                db::code_of_result(rc) == common::ErrorCode::io
                    ? " (the database and its -wal and -shm must be files this user can write); "
                      "nothing was changed"
                    : "; nothing was changed");
}

restore_session::~restore_session() = default;

const database_query::rsa_hex_keys& restore_session::pair() const { return handles_->pair; }

void restore_session::commit() {
  const int rc = sqlite3_backup_step(handles_->backup.get(), -1);
  if (rc != SQLITE_DONE)
    step_failed(rc, handles_->to, kBound, "cannot restore into " + shown(handles_->database),
                "; nothing was changed");
  handles_->backup.reset();
}

format::upgrade_result restore_session::upgrade() {
  return format::upgrade(handles_->to, handles_->database);
}

format::upgrade_result restore_backup(const fs::path& backup_file, const fs::path& database) {
  restore_session restore(backup_file, database);
  restore.commit();
  return restore.upgrade();
}

bool is_database_file(const fs::path& file) {
  static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
  std::array<char, sizeof kHeader> start{};
  try {
    const common::unique_fd fd = small_file::open_regular(file, "database file");
    return ::pread(fd.get(), start.data(), start.size(), 0) == static_cast<ssize_t>(start.size()) &&
           std::equal(start.begin(), start.end(), std::begin(kHeader));
  } catch (const common::Error&) {
    return false;
  }
}

}  // namespace vellamesh::backup
