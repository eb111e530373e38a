#include "vellamesh/store/database_connection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/store/locator.h"
#include "common/durable_file.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "store/file_registry.h"
#include "store/node_names.h"
#include "store/schema.h"
#include "store/connection_pool.h"
#include "store/source.h"

namespace vellamesh::database_connection {

common::ErrorCode code_of_result(int rc) {
  switch (rc & 0xff) {
    // A lock race in the write-ahead log's index (PROTOCOL) passes as a
    // held lock does: when tried again.
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL: return common::ErrorCode::busy;
    case SQLITE_CONSTRAINT: return common::ErrorCode::constraint;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_NOLFS: return common::ErrorCode::io;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return common::ErrorCode::corrupt;
    // A value or a parameter the statement cannot take.
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE: return common::ErrorCode::bad_input;
    // NOTFOUND is the engine's own (an unknown file control, say), never a
    // missing file or row: not_found would send a program looking for one.
    default: return common::ErrorCode::other;
  }
}

namespace {

// The prefix of the new database's temporary name: with mkostemp's six
// characters the name is as long as "vellamesh.db", so every folder whose
// database the engine can open can also hold the database being made (the
// engine bounds the length of a path and its journal's). "~" after "vm"
// is the marker: the clean-up removes these names and no others.
constexpr std::string_view kTemporaryPrefix = ".vm~db";
// The suffix of the longest file the engine names after a database.
constexpr std::string_view kJournalSuffix = "-journal";

struct statement_finalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using statement = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

bool writable(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

bool is_free(const std::filesystem::path& path) { return paths::kind_of(path) == "nothing"; }

std::filesystem::path companion(const std::filesystem::path& database, std::string_view suffix) {
  return database.string() + std::string(suffix);
}

// The engine says "unable to open database file" or "disk I/O error" for
// whatever stops it at a file, and names none. What is seen from here, of
// the database ("it") and the files beside it:
// the database's name or its log's (-wal) or shared index's (-shm) taken
// by something that is no regular file, an index this user may not write
// beside a database it may, a folder where they cannot be made. Empty when
// nothing is seen.
std::string file_trouble(const std::filesystem::path& database) {
  const std::string kind = paths::kind_of(database);
  if (kind == "nothing") return "it does not exist";
  if (kind != "a regular file") return "it is " + kind + ", not a database";
  for (const auto& [suffix, what] : {std::pair{"-wal", "log"}, std::pair{"-shm", "shared index"}}) {
    const std::filesystem::path file = companion(database, suffix);
    const std::string its_kind = paths::kind_of(file);
    if (its_kind == "nothing") continue;
    if (its_kind != "a regular file")
      return paths::shown(file) + " is " + its_kind + ", in the place of the database's " + what +
             ": move it away";
    if (writable(database) && !writable(file))
      return paths::shown(file) + " may not be written by this user, so the database cannot be " +
             "changed: remove it, and " + database.filename().string() +
             "-wal, while no program of the node runs";
  }
  if (!writable(database)) return "this user may only read it, so it cannot be changed";
  const std::filesystem::path folder =
      database.parent_path().empty() ? std::filesystem::path(".") : database.parent_path();
  const bool wal_free = is_free(companion(database, "-wal"));
  const bool shm_free = is_free(companion(database, "-shm"));
  if ((wal_free || shm_free) && !writable(folder))
    return "its folder " + paths::shown(folder) + " may not be written by this user, and " +
           "the engine must make " + database.filename().string() +
           (wal_free && shm_free ? "-wal and -shm"
            : wal_free           ? "-wal"
                                 : "-shm") +
           " there to change the database" + (shm_free && !wal_free ? " or to read it" : "");
  return "";
}

// The engine's failure at a file, with the file named and what is wrong.
std::string file_trouble_of(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return "";
  const std::string trouble = file_trouble(name);
  return " on " + paths::shown(name) + (trouble.empty() ? "" : ": " + trouble);
}

[[noreturn]] void fail(sqlite3* db, std::string_view query) {
  const int rc = sqlite3_extended_errcode(db);
  const common::ErrorCode code = code_of_result(rc);
  std::string what =
      "database error: " + std::string(sqlite3_errmsg(db)) + " (in \"" + std::string(query) + "\")";
  if (code == common::ErrorCode::io) what += file_trouble_of(db);
  throw common::Error(what, code, rc);
}

bool only_blanks(const char* tail, const char* end) {
  for (; tail < end; ++tail)
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';')
      return false;
  return true;
}

// `flags`: SQLITE_PREPARE_PERSISTENT for a statement kept for many uses.
statement prepare(sqlite3* db, std::string_view query, unsigned flags = 0) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db, query.data(), static_cast<int>(query.size()), flags, &raw, &tail) !=
      SQLITE_OK)
    fail(db, query);
  statement stmt(raw);
  if (!stmt) throw common::Error("database error: empty statement", common::ErrorCode::bad_input);
  // One statement per call: a second one would run outside what the caller
  // asked for.
  if (!only_blanks(tail, query.data() + query.size()))
    throw common::Error("database error: more than one statement in \"" + std::string(query) + "\"",
                        common::ErrorCode::bad_input);
  return stmt;
}

void bind(sqlite3* db, sqlite3_stmt* stmt, std::string_view query, const common::Params& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size())
    throw common::Error("database error: statement takes " + std::to_string(expected) +
                            " parameters, " + std::to_string(params.size()) + " given (in \"" +
                            std::string(query) + "\")",
                        common::ErrorCode::bad_input);
  for (int i = 0; i < expected; ++i) {
    const common::Value& v = params[static_cast<std::size_t>(i)];
    const int pos = i + 1;
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, pos, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, pos, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // The parameters outlive the statement's steps, so no copy is needed.
      rc = sqlite3_bind_text64(stmt, pos, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<common::Bytes>(&v)) {
      rc = sqlite3_bind_blob64(stmt, pos, b->data(), b->size(), SQLITE_STATIC);
    } else {
      rc = sqlite3_bind_null(stmt, pos);
    }
    if (rc != SQLITE_OK) fail(db, query);
  }
}

common::Value column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
      return common::Bytes(data, data + sqlite3_column_bytes(stmt, col));
    }
    default: return std::monostate{};
  }
}

common::Row read_row(sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  common::Row row;
  row.reserve(static_cast<std::size_t>(columns));
  for (int col = 0; col < columns; ++col) row.push_back(column_value(stmt, col));
  return row;
}

// The file the database path ends at: where a symbolic link (or a chain of
// them) points, whether or not that file exists, since the engine creates
// and journals the database there. realpath and std::filesystem::canonical
// refuse a link whose target is missing, so the chain is followed here.
std::filesystem::path final_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (std::filesystem::symlink_status(at, ec).type() != std::filesystem::file_type::symlink)
      return at;
    const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return at;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;  // a loop, which the engine reports when it opens the name
}

bool name_is_free(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

// A database that does not exist has no journal: a -journal, -wal or -shm
// under its name was left by one that was deleted, and the engine would
// replay it into the new file, so it goes before the new file takes the
// name. Another program may create the database meanwhile, and then these
// files are its own, live: the name is looked at again right before each
// removal, and once it is taken nothing more is removed. Returns false then.
bool remove_stale_companions(const std::filesystem::path& database) {
  std::string removed;
  bool still_free = true;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (!(still_free = name_is_free(database))) break;
    const std::filesystem::path companion = database.string() + suffix;
    if (::unlink(companion.c_str()) == 0) {
      removed += (removed.empty() ? "" : ", ") + note::printable(companion.filename().string());
    } else if (const int err = errno; err != ENOENT) {
      throw common::Error(
          "cannot remove " + note::printable(companion.string()) +
              ", left by a database that no longer exists: " + common::errno_text(err),
          common::code_of_errno(err));
    }
  }
  if (removed.empty()) return still_free;
  durable_file::sync_file(database.parent_path().empty() ? "." : database.parent_path());
  note::print("removed " + removed + ", left by a database that no longer exists");
  return still_free;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.parent_path().empty() ? "." : path.parent_path();
}

// The engine refuses a database whose journal's full path would pass its
// limit, with the message of any file it cannot open; said plainly here.
// It measures the path with every link resolved.
void require_short_enough(const std::filesystem::path& database) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::canonical(folder_of(database), ec);
  const std::string full = ((ec ? folder_of(database) : folder) / database.filename()).string();
  const std::size_t limit =
      static_cast<std::size_t>(sqlite3_vfs_find(nullptr)->mxPathname) - kJournalSuffix.size();
  if (full.size() > limit)
    throw common::Error(
        "cannot create the database: its path is too long for the database "
        "engine (" +
            std::to_string(full.size()) + " bytes, at most " + std::to_string(limit) +
            "): " + note::printable(full),
        common::ErrorCode::bad_input);
}

// Creates the missing database file owner-only, whatever the umask, before
// the engine opens it; the engine's own creation would follow the umask.
// True when this call made it.
bool create_missing_file(const std::filesystem::path& path) {
  const std::filesystem::path target = final_target(path);
  if (!name_is_free(target) || !remove_stale_companions(target)) return false;
  const common::unique_fd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, durable_file::kOwnerOnly));
  if (fd.valid()) ::fchmod(fd.get(), durable_file::kOwnerOnly);
  // Any failure (a folder that is missing or read-only) is left to the
  // engine, which reports it when it opens the path.
  return fd.valid();
}

// The journal mode the engine reports after `pragma`, in lowercase.
std::string journal_mode(database_connection::connection& connection, std::string_view pragma) {
  const auto rows = connection.run(pragma);
  if (rows.empty() || rows[0].empty()) return "";
  return common::as_optional_text(rows[0][0], "journal mode").value_or("");
}

// The engine's own busy wait sleeps ever longer between tries, up to 100 ms,
// so among many writers a waiter keeps missing the moments the lock is free
// while newcomers take it, and a wait can run out its bound under a load the
// database serves easily. Short steps give every waiter much the same
// chance. The bound is a time on the steady clock, set when the wait
// begins: a count of sleeps would stretch with the machine's load, each
// sleep lasting as long as the scheduler makes it.
class wait_deadline {
 public:
  explicit wait_deadline(std::chrono::milliseconds bound)
      : end_(std::chrono::steady_clock::now() + bound) {}
  // Sleeps one step of the `tries`-th, never past the deadline; false,
  // without sleeping, once it has passed.
  bool sleep(int tries) const {
    const auto left = end_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // 250 us at first, growing to 4 ms for a long wait.
    const std::chrono::microseconds step(250 << std::clamp(tries / 16, 0, 4));
    const auto left_us = std::chrono::ceil<std::chrono::microseconds>(left);
    ::usleep(static_cast<useconds_t>(std::min(step, left_us).count()));
    return true;
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// One wait at a time runs on a thread: the engine calls the handler with
// `tries` 0 when a wait begins, and again on the same thread until it ends.
thread_local std::optional<wait_deadline> current_wait;

int wait_while_busy(void* bound_ms, int tries) {
  if (tries == 0 || !current_wait)
    current_wait.emplace(std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(bound_ms)));
  return current_wait->sleep(tries) ? 1 : 0;
}

// The busy wait of `db`: at most `bound` of steady-clock time for each
// wait for a lock.
void set_busy_wait(sqlite3* db, std::chrono::milliseconds bound) {
  const auto ms =
      std::clamp<std::chrono::milliseconds::rep>(bound.count(), 0, std::numeric_limits<int>::max());
  sqlite3_busy_handler(db, wait_while_busy,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(ms)));
}

// The claim names the file stat found just before the engine opened the
// path; a file put in its place between the two would be claimed wrongly.
// A file gone meanwhile fails as the engine fails on it (io).
void require_unchanged(const std::filesystem::path& path,
                       const std::optional<file_registry::file_identity>& claimed) {
  if (!claimed) return;
  const auto now_there = file_registry::identity_of(path);
  if (now_there == claimed) return;
  const std::string what = note::printable(path.string());
  if (!now_there)
    throw common::Error("the database " + what + " went away while it was opened",
                        common::ErrorCode::io);
  throw common::Error("the database " + what + " was replaced while it was opened",
                      common::ErrorCode::busy);
}

// Whether the file's header marks it for WAL mode (bytes 18 and 19 are 2).
bool marked_wal(const std::filesystem::path& database) {
  const common::unique_fd fd(::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  unsigned char header[20] = {};
  return fd.valid() && ::pread(fd.get(), header, sizeof header, 0) == sizeof header &&
         header[18] == 2 && header[19] == 2;
}

// "file:" and the absolute path, with every byte a URI could take for its
// own percent-encoded.
std::string file_uri(const std::filesystem::path& path) {
  std::string uri = "file:";
  for (const char byte : paths::absolute(path).string()) {
    const auto c = static_cast<unsigned char>(byte);
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += byte;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      uri += {'%', kHex[c >> 4], kHex[c & 0xf]};
    }
  }
  return uri;
}

// A reader of a WAL database needs the -shm, which it makes when it is
// missing; where it cannot (a folder this user may only read, a read-only
// mount) the engine can open the file only as one that nothing changes
// ("immutable"), without locks. That is sound only while the log is empty
// or missing and no one can make one: no other program of the node can
// write there (root aside, on a folder that is not a read-only mount).
bool only_readable_folder(const std::filesystem::path& database) {
  const std::filesystem::path folder = folder_of(database);
  std::error_code ec;
  const std::filesystem::path wal = companion(database, "-wal");
  const bool no_log = is_free(wal) || (std::filesystem::is_regular_file(wal, ec) &&
                                       std::filesystem::file_size(wal, ec) == 0);
  return !writable(folder) && no_log && is_free(companion(database, "-shm")) &&
         marked_wal(database);
}

// The engine makes a -wal and -shm with the database's mode, and gives an
// empty -wal that mode again at every open: a reader of a database its
// owner may only read (0444) leaves them read-only, and once the database
// may be written, the engine uses them read-only and every change fails.
// Gives the owner write access to those of this user's that lack it; the
// names of those mended.
std::string let_owner_write_companions(const std::filesystem::path& database) {
  std::string mended;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path file = companion(database, suffix);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & S_IWUSR) != 0)
      continue;
    if (::chmod(file.c_str(), (st.st_mode & 0777) | S_IWUSR) == 0)
      mended += (mended.empty() ? "" : ", ") + note::printable(file.filename().string());
  }
  return mended;
}

// What a reader of an earlier version (or another program) left read-only
// is mended before a writer's engine opens it, with one note.
void repair_companions_for_writer(const std::filesystem::path& database) {
  if (!writable(database)) return;
  const std::string mended = let_owner_write_companions(database);
  if (!mended.empty())
    note::print("let " + mended + " be written by its owner again: a run that could only read " +
                "the database had left it read-only, and no change could have been made");
}

// The name and flags the engine opens `options.path` by.
std::pair<std::string, int> engine_name(const open_options& options) {
  using access = open_options::access;
  // A kept connection serves one call at a time, so the engine's own mutex
  // on it would only cost.
  const int no_mutex = options.free_call ? 0 : SQLITE_OPEN_NOMUTEX;
  const int unchanging = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | no_mutex;
  if (options.how == access::unchanging)
    return {file_uri(options.path) + "?immutable=1", unchanging};
  if (options.how == access::read_only) {
    // Opened as a writer is, so that the last connection to close tidies
    // the log away as it does for every program of the node; the
    // connection's statements cannot write (see open_database).
    const std::filesystem::path target = final_target(options.path);
    if (only_readable_folder(target)) return {file_uri(target) + "?immutable=1", unchanging};
    return {options.path.string(), SQLITE_OPEN_READWRITE | no_mutex};
  }
  const int flags =
      SQLITE_OPEN_READWRITE | no_mutex | (options.how == access::create ? SQLITE_OPEN_CREATE : 0);
  if (!options.free_call) return {options.path.string(), flags};
  const std::filesystem::path target = final_target(options.path);
  if (only_readable_folder(target)) return {file_uri(target) + "?immutable=1", unchanging};
  repair_companions_for_writer(target);
  return {options.path.string(), flags};
}

// The engine could not open the file (`rc`; `db` when it made a handle).
[[noreturn]] void opening_failed(const open_options& options, sqlite3* db, int rc) {
  const std::filesystem::path& named = options.named.empty() ? options.path : options.named;
  const std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!options.free_call) {
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    throw common::Error("cannot open " + paths::shown(named) + ": " + why, code_of_result(code),
                        code);
  }
  const std::filesystem::path target = final_target(options.path);
  if (options.how != open_options::access::create && is_free(target))
    common::fatal("The database does not exist. Try using generate_database",
                  common::kStatusDatabaseMissing, named);
  common::fatal(why, common::kStatusDatabaseUnopenable, named, file_trouble(target));
}

// A file from elsewhere is only read: a write would run what it holds
// with this user's rights.
void require_read_only_if_untrusted(const open_options& options) {
  using access = open_options::access;
  if (options.untrusted && options.how != access::unchanging && options.how != access::read_only)
    throw common::Error(
        "cannot open " + paths::shown(options.path) + ": a file from elsewhere is opened read only",
        common::ErrorCode::bad_input);
}

// The engine's defences for a file from elsewhere, set before it reads a
// page: no writes to the schema, no function a statement in the schema
// names, no trigger fired and no view read.
void defend(sqlite3* db, const std::filesystem::path& named) {
  constexpr std::array<std::pair<int, int>, 4> kSettings = {{
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
      {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
  }};
  for (const auto& [setting, value] : kSettings) {
    int now = -1;
    if (sqlite3_db_config(db, setting, value, &now) != SQLITE_OK || now != value)
      throw common::Error("cannot open " + paths::shown(named) +
                              " safely: the database engine refused one of its defences",
                          common::ErrorCode::other);
  }
}

// The page checks a damaged or crafted file needs, and the engine's
// integrity check, before any other statement reads it.
void require_whole(database_connection::connection& opened, const std::filesystem::path& named) {
  std::optional<std::string> problem;
  try {
    opened.exec("PRAGMA cell_size_check=ON; PRAGMA mmap_size=0");
    problem = integrity_problem(opened);
  } catch (const common::Error& e) {
    problem = note::printable(e.what());
  }
  if (problem)
    throw common::Error(paths::shown(named) + " fails the integrity check: " + *problem,
                        common::ErrorCode::corrupt);
}

}  // namespace

connection open_database(const open_options& options) {
  require_read_only_if_untrusted(options);
  const bool created =
      options.how == open_options::access::create && create_missing_file(options.path);
  const auto [name, flags] = engine_name(options);
  const auto identity =
      options.expected ? options.expected : file_registry::identity_of(options.path);
  file_registry::held_claim claim =
      options.claim ? file_registry::claim(options.path, identity, options.busy_timeout) : nullptr;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, sqlite_closer> db(raw);
  if (rc != SQLITE_OK) opening_failed(options, db.get(), rc);
  require_unchanged(options.path, identity);
  set_busy_wait(db.get(), options.busy_timeout);
  sqlite3_extended_result_codes(db.get(), 1);
  const std::filesystem::path& named = options.named.empty() ? options.path : options.named;
  if (options.untrusted) defend(db.get(), named);
  connection opened(std::move(db), std::move(claim));
  if (created) journal_mode(opened, "PRAGMA journal_mode=WAL");
  if (options.how == open_options::access::read_only) opened.exec("PRAGMA query_only=ON");
  if (options.untrusted) require_whole(opened, named);
  return opened;
}

void sqlite_closer::operator()(sqlite3* db) const noexcept {
  // A reader's -wal and -shm stay once it has gone (only a writer removes
  // them), with the mode of a database it may only read. Only memory can
  // run out on the way, and then the modes stay as they were.
  std::filesystem::path reader_of;
  try {
    if (sqlite3_db_readonly(db, "main") == 1) reader_of = sqlite3_db_filename(db, "main");
  } catch (...) {
  }
  sqlite3_close_v2(db);
  try {
    if (!reader_of.empty()) let_owner_write_companions(reader_of);
  } catch (...) {
  }
}

void connection::for_each(std::string_view query, const common::Params& params,
                          const std::function<bool(const common::Row&)>& on_row) {
  step_rows(query, params, [&on_row](common::Row&& row) { return on_row(row); });
}

std::vector<common::Row> connection::run(std::string_view query, const common::Params& params) {
  std::vector<common::Row> rows;
  // Moved, never copied: a row may hold a secret (the private key hex),
  // which the caller wipes in the one copy there is.
  step_rows(query, params, [&rows](common::Row&& row) {
    rows.push_back(std::move(row));
    return true;
  });
  return rows;
}

// The statements a connection has prepared, by their text, kept for their
// next use: the library's statements are a few fixed texts, run again and
// again on a handle's kept connections. A statement is reset and its
// bindings cleared after each use, so it holds no lock and no parameter
// between uses; one already running (a statement run again from inside
// for_each) is prepared afresh for the inner use.
struct connection::statement_cache {
  // Beyond this many texts (a program's statements built with their
  // values) the others are prepared for each use.
  static constexpr std::size_t kLimit = 128;

  struct entry {
    statement stmt;
    bool running = false;
  };
  struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, entry, text_hash, std::equal_to<>> entries;
};

void connection::statement_cache_deleter::operator()(statement_cache* cache) const noexcept {
  delete cache;
}

namespace {

// One use of a statement: a kept one, given back reset and cleared, or
// one of its own, finalized.
class statement_use {
 public:
  statement_use(sqlite3* db, connection::statement_cache& cache, std::string_view query) {
    const auto found = cache.entries.find(query);
    if (found != cache.entries.end() && !found->second.running) {
      kept_ = &found->second;
    } else if (found == cache.entries.end() &&
               cache.entries.size() < connection::statement_cache::kLimit) {
      statement prepared = prepare(db, query, SQLITE_PREPARE_PERSISTENT);
      kept_ =
          &cache.entries
               .emplace(std::string(query), connection::statement_cache::entry{std::move(prepared)})
               .first->second;
    } else {
      own_ = prepare(db, query);
      return;
    }
    kept_->running = true;
  }
  statement_use(const statement_use&) = delete;
  statement_use& operator=(const statement_use&) = delete;
  ~statement_use() {
    if (kept_ == nullptr) return;
    sqlite3_reset(kept_->stmt.get());
    sqlite3_clear_bindings(kept_->stmt.get());
    kept_->running = false;
  }
  sqlite3_stmt* get() const { return kept_ != nullptr ? kept_->stmt.get() : own_.get(); }

 private:
  connection::statement_cache::entry* kept_ = nullptr;
  statement own_;
};

}  // namespace

void connection::step_rows(std::string_view query, const common::Params& params,
                           const std::function<bool(common::Row&&)>& on_row) {
  if (!statements_) statements_.reset(new statement_cache);
  const statement_use stmt(db_.get(), *statements_, query);
  bind(db_.get(), stmt.get(), query, params);
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) fail(db_.get(), query);
    if (!on_row(read_row(stmt.get()))) return;
  }
}

void connection::exec(std::string_view sql) {
  const std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(db_.get(), sql);
}

transaction::transaction(database_connection::connection& connection)
    : connection_(connection), nested_(sqlite3_get_autocommit(connection.handle()) == 0) {
  // A deferred BEGIN would read first and fail without waiting when it
  // turns writer after another writer committed. Inside a transaction
  // already open (a batch), a savepoint: its statements go or stay as one,
  // and commit with the outer one.
  connection_.exec(nested_ ? "SAVEPOINT vm_nested" : "BEGIN IMMEDIATE");
}

transaction::~transaction() {
  if (!open_) return;
  sqlite3_exec(connection_.handle(),
               nested_ ? "ROLLBACK TO vm_nested; RELEASE vm_nested" : "ROLLBACK", nullptr, nullptr,
               nullptr);
}

void transaction::commit() {
  connection_.exec(nested_ ? "RELEASE vm_nested" : "COMMIT");
  open_ = false;
}

write_transaction::write_transaction() : connection_(get_connection()), transaction_(connection_) {}

std::filesystem::path get_database_file_path() {
  return locator::create_path(node_names::kDatabaseFileName);
}

bool database_exists() {
  std::error_code ec;
  return std::filesystem::is_regular_file(get_database_file_path(), ec);
}

connection get_connection(bool checkifexisting) {
  // The path is found once: in a real run each finding reads the
  // executable's link in /proc.
  const std::filesystem::path path = get_database_file_path();
  return checkifexisting ? open_existing_at(path) : open_or_create_at(path);
}

connection open_or_create_at(const std::filesystem::path& path) {
  return open_database({.path = path, .how = open_options::access::create, .free_call = true});
}

connection open_existing_at(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    common::fatal("The database does not exist. Try using generate_database",
                  common::kStatusDatabaseMissing, path);
  // Not created should it vanish meanwhile: a file without its tables.
  return open_database({.path = path, .free_call = true});
}

connection open_kept(const std::filesystem::path& database, std::chrono::milliseconds busy_timeout,
                     const file_registry::file_identity& expected) {
  return open_database({.path = database, .busy_timeout = busy_timeout, .expected = expected});
}

source program_directory_source() {
  return {get_database_file_path(), node_names::kConfigFileName, nullptr};
}

connection_lease::~connection_lease() {
  if (pool_ != nullptr && borrowed_ == nullptr) pool_->give_back(std::move(*connection_), ticket_);
}

connection_lease lease(const source& src) {
  if (src.pool != nullptr) return src.pool->lease();
  return connection_lease(open_existing_at(src.database));
}

new_database::new_database() : new_database(get_database_file_path()) {}

new_database::new_database(const std::filesystem::path& database) : path_(final_target(database)) {
  if (!name_is_free(path_)) {
    // Something holds the name (a directory, say): the engine reports it as
    // for any database it cannot open, and creates nothing.
    open_database({.path = path_, .free_call = true});
    throw common::Error(
        "cannot create the database: " + note::printable(path_.string()) + " is taken",
        common::ErrorCode::io);
  }
  require_short_enough(path_);
  // Only one run of the tool at a time makes the database of an
  // installation, so files left by an interrupted creation are stale
  // (those of earlier versions, named as other files' are, included).
  const std::filesystem::path folder = folder_of(path_);
  durable_file::remove_leftovers(path_);
  durable_file::remove_leftovers_in(folder, kTemporaryPrefix);
  common::unique_fd fd =
      durable_file::make_temporary_in(folder, kTemporaryPrefix, durable_file::kOwnerOnly, temp_);
  if (!fd.valid())
    common::fatal(sqlite3_errstr(SQLITE_CANTOPEN), common::kStatusDatabaseUnopenable, path_);
  fd.close();
  connection_.emplace(open_database({.path = temp_, .free_call = true, .named = path_}));
  // No one else sees the file before publish(), which flushes it whole, so
  // the engine need not journal or flush each table on its own.
  connection_->exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
}

new_database::~new_database() {
  connection_.reset();
  if (!published_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void new_database::publish() {
  // The last change before the file is closed: only the header changes, so
  // no -wal or -shm appears under the temporary name.
  journal_mode(*connection_, "PRAGMA journal_mode=WAL");
  connection_.reset();
  durable_file::sync_file(temp_);
  // The destructor removes the new file when another took the name.
  if (!remove_stale_companions(path_) || !durable_file::move_into_place_unless_taken(temp_, path_))
    common::fatal("The database already exists.", common::kStatusDatabaseExists, path_);
  published_ = true;
}

namespace {

// The busy wait of a switch to WAL mode: the mode changes only under the
// exclusive lock, and while another program holds the reserved lock the
// engine answers "database is locked" at once, without its busy wait, so
// the switch tries again itself. Its sleeps and the engine's end at one
// deadline, kBusyTimeoutMs after the switch begins.
struct switch_wait {
  wait_deadline deadline{std::chrono::milliseconds(kBusyTimeoutMs)};
  int tries = 0;
  bool sleep() { return deadline.sleep(tries++); }
};

int sleep_until_switch_deadline(void* wait, int) {
  return static_cast<switch_wait*>(wait)->sleep();
}

}  // namespace

std::optional<std::vector<std::string>> missing_node_tables(
    database_connection::connection& connection) {
  std::set<std::string, std::less<>> present;
  // sqlite_master, as the errors that quote the statement have named it.
  try {
    for (const auto& row : connection.run("SELECT name FROM sqlite_master WHERE type = 'table'"))
      if (const auto* name = std::get_if<std::string>(&row.at(0))) present.insert(*name);
  } catch (const common::Error& e) {
    if (e.engine_code() != SQLITE_NOTADB) throw;
    return std::nullopt;
  }
  std::vector<std::string> missing;
  for (std::string_view table : schema::kTables)
    if (!present.contains(table)) missing.emplace_back(table);
  return missing;
}

bool holds_node_tables(database_connection::connection& connection) {
  try {
    const auto missing = missing_node_tables(connection);
    return missing && missing->empty();
  } catch (const common::Error& e) {
    if (e.code() == common::ErrorCode::corrupt) return false;
    throw;
  }
}

std::optional<std::string> integrity_problem(database_connection::connection& connection) {
  const auto rows = connection.run("PRAGMA integrity_check");
  const auto* first = rows.empty() ? nullptr : std::get_if<std::string>(&rows.front().at(0));
  if (first && *first == "ok") return std::nullopt;
  return note::printable(first ? *first : "no answer");
}

wal_switch switch_to_wal() {
  switch_wait wait;
  database_connection::connection connection = get_connection();
  sqlite3_busy_handler(connection.handle(), sleep_until_switch_deadline, &wait);
  if (sqlite3_db_readonly(connection.handle(), "main") == 1 || !holds_node_tables(connection))
    return wal_switch::left_alone;
  if (journal_mode(connection, "PRAGMA journal_mode") == "wal") return wal_switch::already;
  for (;;) {
    try {
      return journal_mode(connection, "PRAGMA journal_mode=WAL") == "wal" ? wal_switch::switched
                                                                          : wal_switch::unsupported;
    } catch (const common::Error& e) {
      if (e.code() != common::ErrorCode::busy) throw;
      if (!wait.sleep()) return wal_switch::busy;
    }
  }
}

std::vector<common::Row> execute(std::string_view query, const common::Params& extra_data) {
  return execute(program_directory_source(), query, extra_data);
}

void update(std::string_view query, const common::Params& extra_data) {
  update(program_directory_source(), query, extra_data);
}

void insert(std::string_view query, const common::Params& extra_data) { update(query, extra_data); }

std::optional<common::Value> query_one(std::string_view query, const common::Params& extra_data) {
  return query_one(program_directory_source(), query, extra_data);
}

std::vector<common::Row> query_all(std::string_view query, const common::Params& extra_data) {
  return query_all(program_directory_source(), query, extra_data);
}

void query_each(std::string_view query, const common::Params& extra_data,
                const std::function<bool(const common::Row&)>& on_row) {
  query_each(program_directory_source(), query, extra_data, on_row);
}

std::vector<common::Row> execute(const source& src, std::string_view query,
                                 const common::Params& extra_data) {
  return lease(src)->run(query, extra_data);
}

void update(const source& src, std::string_view query, const common::Params& extra_data) {
  // The statement is its own transaction, holding the write lock from its
  // start: committed when it completes, nothing left when it fails.
  source_write write(src);
  write.connection().run(query, extra_data);
  write.commit();
}

void insert(const source& src, std::string_view query, const common::Params& extra_data) {
  update(src, query, extra_data);
}

std::optional<common::Value> query_one(const source& src, std::string_view query,
                                       const common::Params& extra_data) {
  std::optional<common::Value> result;
  lease(src)->for_each(query, extra_data, [&result](const common::Row& row) {
    if (row.size() == 1 && !common::is_null(row[0])) result = row[0];
    return false;  // the first row decides
  });
  return result;
}

std::vector<common::Row> query_all(const source& src, std::string_view query,
                                   const common::Params& extra_data) {
  return lease(src)->run(query, extra_data);
}

void query_each(const source& src, std::string_view query, const common::Params& extra_data,
                const std::function<bool(const common::Row&)>& on_row) {
  lease(src)->for_each(query, extra_data, on_row);
}

}  // namespace vellamesh::database_connection
