// Backups of a node's database and their restore, both through the
// engine's online backup, while other programs of the node go on using it.
//
// A database file is never replaced or moved here: a backup is a new file
// that takes its name only once it is whole and checked, and a restore
// writes the backup's pages into the live database through the engine,
// under its locks, as one transaction (through the write-ahead log in WAL
// mode). A program running beside it sees the whole node before and the
// whole restored node after, and no log of the old file can be replayed
// over the restored one.
//
// Nothing here prints; failures are common::Error with a code.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vellamesh/store/database_query/keys.h"
#include "store/format.h"
#include "store/source.h"

namespace vellamesh::backup {

// Writes a consistent copy of `database` to `destination`. The copy is made
// in steps into a new owner-only file (whatever the umask) in the
// destination's folder, flushed, and checked (the engine's integrity check,
// and a usable key pair as database_query::usable_rsa_hex_keys says) before
// it takes the name `destination` in one rename; the folder is flushed
// then. A file there before stays whole until the copy is good. The copy
// keeps the journal mode of the database, and no -wal or -shm ever appears
// beside it. Refused, with nothing written: `destination` naming a file
// that the database's folder, the node folder, holds or would make (the
// database and its -wal, -shm and -journal, the key files and the pairs
// set aside, config.json, the programs), by any name (the folder and a
// hard link are compared by identity); an existing file that is no earlier
// backup (an SQLite file with the node's tables, read without running
// anything); anything but a regular file in its place (a folder, a link,
// a FIFO, a device, a socket). Busy when `database`
// stays locked past the busy wait: a node handle's own (its
// node_options::busy_timeout) when `src` is a handle's, through a
// connection leased from it; kBusyTimeoutMs for a free call.
void write_backup(const database_connection::source& src, const std::filesystem::path& destination);
// write_backup of the database file `database`, on a connection of its own.
void write_backup(const std::filesystem::path& database, const std::filesystem::path& destination);

// A restore of a backup into a live database, in two steps, so that a
// caller can do its own work (the key files) while the database is held:
// the constructor checks the backup and takes the database's write lock;
// commit() writes the backup into it. Without commit() nothing changes.
class restore_session {
 public:
  // Checks `backup_file` as write_backup checks its copy (integrity, a
  // usable pair; a backup with a -wal or -journal beside it, or the
  // database itself, is refused; see read_backup), opens `database`, which must exist, and
  // takes its write lock, waiting at most the engine's busy wait. Throws
  // common::Error, with nothing changed, when either fails (busy for a
  // lock held throughout, io for a -shm that is not a writable file).
  // Every other writer of `database` waits until the restore ends.
  restore_session(const std::filesystem::path& backup_file, const std::filesystem::path& database);
  restore_session(const restore_session&) = delete;
  restore_session& operator=(const restore_session&) = delete;
  ~restore_session();

  // The backup's key pair, checked.
  const database_query::rsa_hex_keys& pair() const;

  // Writes every page of the backup into the database and commits, as one
  // transaction, then releases the lock. Throws common::Error, with the
  // database as it was, when that fails.
  void commit();

  // After commit(): brings the database, restored from a backup of an
  // older format version, to the current one in a transaction of its own
  // (format::upgrade, whose errors it throws); the versions it was and is.
  format::upgrade_result upgrade();

 private:
  struct handles;
  std::unique_ptr<handles> handles_;
};

// The key pair of `backup_file`, checked as restore_session checks it; nothing is
// locked or changed. A backup may have been made anywhere, so it is read
// as a file from elsewhere (open_options::untrusted: no trigger or view of
// it runs, its integrity is checked first), and refused unless it holds
// exactly the node's schema of its format version (an older one is
// taken, a newer one refused: newer_format), and a pair a node can use in
// every row of its rsa table (bad_key, naming the row).
database_query::rsa_hex_keys read_backup(const std::filesystem::path& backup_file);

// A restore committed at once, and upgraded.
format::upgrade_result restore_backup(const std::filesystem::path& backup_file,
                                      const std::filesystem::path& database);

// Whether `file` begins as an SQLite database does ("SQLite format 3" and a
// NUL byte); false for anything else, for what is not a regular file (at
// once, for a FIFO too) and for a file that cannot be read.
bool is_database_file(const std::filesystem::path& file);

}  // namespace vellamesh::backup
