// A stand-in for the node's other programs in the fault tests: it uses the
// database through the engine on its own connection, as they do.
//
//   fault_helper hold-lock DB immediate|exclusive
//       takes the write lock (with an uncommitted change), prints "locked",
//       holds it until it is sent SIGTERM, then rolls back and prints
//       "released";
//   fault_helper hold-recovery DB
//       stands as a program recovering the write-ahead log of the WAL
//       database DB, the one time its readers wait too: takes the log's
//       write and recovery locks in DB-shm and makes the index's header
//       stale, prints "locked", holds them until it is sent SIGTERM, then
//       puts the header back, lets them go and prints "released";
//   fault_helper probe DB FOLDER
//       prints "installation-locked" or "installation-free" (whether a run
//       of the tool holds its lock on FOLDER), then commits one row, waiting
//       for a lock as the engine's usual 5 s wait does, and prints "wrote
//       after <n> waits", n the times the engine found the database locked;
//   fault_helper hold-folder FOLDER
//       takes the flock on FOLDER as a run of the tool does (or any local
//       user who can read it), prints "locked", holds it until it is sent
//       SIGTERM and prints "released";
//   fault_helper abandon DB journal|wal
//       adds 3000 node rows, then ends without committing or checkpointing
//       a change, as a program that crashed: "journal" leaves a hot rollback
//       journal (the change spilled into the database file), "wal" a
//       write-ahead log holding the rows, never copied back;
//   fault_helper create-wal DB
//       creates DB in WAL mode with a table "theirs" of one row, commits
//       and ends without a checkpoint, as another program that made a
//       database of that name: its row is in the write-ahead log alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

int fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "fault_helper: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no connection");
  return 2;
}

sqlite3* open_database(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// Blocks SIGTERM, so that it can be awaited with sigwait rather than end
// the process; the test's end sends it as well, so that a holder never
// outlives a test that died.
sigset_t block_sigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::raise(SIGTERM);  // the test ended meanwhile
  return set;
}

int hold_lock(const char* path, const std::string& mode) {
  const sigset_t release = block_sigterm();
  sqlite3* db = open_database(path);
  if (!db) return fail(db, "open");
  const std::string begin = mode == "exclusive" ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE";
  if (sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(db, "begin");
  if (sqlite3_exec(db, "INSERT INTO node (ip, port, pubkey) VALUES ('holder', '1', 'k')", nullptr,
                   nullptr, nullptr) != SQLITE_OK)
    return fail(db, "insert");
  std::printf("locked\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&release, &signal);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::printf("released\n");
  return 0;
}

// The engine's locks on the write-ahead log's index, one byte each from
// offset 120 of the -shm, and the change counter of the first of the two
// copies of its header, which readers find stale while they differ.
constexpr off_t kWriteLock = 120;
constexpr off_t kRecoverLock = 122;
constexpr off_t kFirstHeaderChange = 8;

bool lock_byte(int fd, off_t at) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

int hold_recovery(const char* path) {
  const sigset_t release = block_sigterm();
  const std::string shm = std::string(path) + "-shm";
  const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || !lock_byte(fd, kWriteLock) || !lock_byte(fd, kRecoverLock))
    return fail(nullptr, "lock the index");
  unsigned char change = 0;
  if (::pread(fd, &change, 1, kFirstHeaderChange) != 1) return fail(nullptr, "read the index");
  const auto stale = static_cast<unsigned char>(change + 1);
  if (::pwrite(fd, &stale, 1, kFirstHeaderChange) != 1) return fail(nullptr, "write the index");
  std::printf("locked\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&release, &signal);
  if (::pwrite(fd, &change, 1, kFirstHeaderChange) != 1) return fail(nullptr, "write the index");
  ::close(fd);
  std::printf("released\n");
  return 0;
}

int probe(const char* path, const char* folder) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(nullptr, "open folder");
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  std::printf("%s\n", locked ? "installation-locked" : "installation-free");
  sqlite3* db = open_database(path);
  if (!db) return fail(db, "open");
  // Counted, not timed: how often the engine found the database locked.
  int waits = 0;
  sqlite3_busy_handler(
      db,
      [](void* count, int tries) {
        ++*static_cast<int*>(count);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return tries < 500 ? 1 : 0;
      },
      &waits);
  if (sqlite3_exec(db, "INSERT INTO node (ip, port, pubkey) VALUES ('probe', '1', 'k')", nullptr,
                   nullptr, nullptr) != SQLITE_OK)
    return fail(db, "insert");
  sqlite3_close(db);
  std::printf("wrote after %d waits\n", waits);
  return 0;
}

int hold_folder(const char* folder) {
  const sigset_t release = block_sigterm();
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return fail(nullptr, "lock folder");
  std::printf("locked\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&release, &signal);
  ::close(fd);
  std::printf("released\n");
  return 0;
}

int run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return 0;
  return fail(db, sql);
}

int abandon(const char* path, const std::string& kind) {
  sqlite3* db = open_database(path);
  if (!db) return fail(db, "open");
  const char* fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO node (ip, port, pubkey) SELECT '10.0.0.' || i, i, hex(randomblob(64)) FROM n";
  if (kind == "journal") {
    // A database of an older node, in rollback mode. A cache of two pages
    // makes the engine write changed pages into the database file before
    // the commit, so the journal is needed to undo them.
    if (int rc = run(db, "PRAGMA journal_mode=DELETE")) return rc;
    if (int rc = run(db, fill)) return rc;
    if (int rc = run(db, "PRAGMA cache_size=2; BEGIN; UPDATE node SET port = port || 'x'"))
      return rc;
  } else {
    // Every page the rows take stays in the log, the schema's among them.
    if (int rc = run(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0")) return rc;
    if (int rc = run(db, fill)) return rc;
  }
  std::printf("abandoned\n");
  std::fflush(stdout);
  ::_exit(0);  // no rollback, no checkpoint, no close
}

int create_wal(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return fail(db, "open");
  if (int rc = run(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0")) return rc;
  if (int rc = run(db, "CREATE TABLE theirs (x); INSERT INTO theirs VALUES ('kept')")) return rc;
  std::printf("committed\n");
  std::fflush(stdout);
  ::_exit(0);  // no checkpoint, no close
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "hold-lock") == 0) return hold_lock(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "hold-recovery") == 0) return hold_recovery(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "probe") == 0) return probe(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "hold-folder") == 0) return hold_folder(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "abandon") == 0) return abandon(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "create-wal") == 0) return create_wal(argv[2]);
  std::fprintf(stderr,
               "usage: fault_helper hold-lock DB MODE | hold-recovery DB | probe DB FOLDER | "
               "hold-folder FOLDER | abandon DB journal|wal | create-wal DB\n");
  return 2;
}
