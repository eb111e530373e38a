// Which file each database path's open connections are on, in this
// process.
//
// The engine's locks are POSIX record locks, which do not tell one
// process's connections apart. A connection opened on a new file while
// connections on an earlier file of the same name are open in the same
// process finds the write-ahead log's shared memory (named after the path,
// not the file) unlocked by "anyone else", takes it for stale and resets it
// under the earlier connections, corrupting them or ending the process with
// SIGBUS. So every connection the library opens on a database claims its
// path here first, and a claim on a path whose open connections are on
// another file waits until they are closed.
//
// This is the library's one piece of process-wide state besides the
// program directory: the hazard is process-wide (every handle and every
// free call of the process shares the engine's locks), so the record of it
// must be too.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace vellamesh::file_registry {

// A file by its device and inode.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const file_identity&, const file_identity&) = default;
};

// The file at `path` now (links followed), or no result when there is none.
std::optional<file_identity> identity_of(const std::filesystem::path& path);

// The same, with no result for a folder either: one look-up of the path,
// where the pool asks before every call.
std::optional<file_identity> identity_of_non_folder(const std::filesystem::path& path);

// A connection's claim on its database path; released when the last copy
// goes, which must be after the connection is closed.
using held_claim = std::shared_ptr<void>;

// Claims `path` for a connection about to be opened on the file there
// (`identity`, as stat found it just before). Waits at most `wait` while
// connections of this process are open on another file of that path, then
// throws common::Error (busy) naming the file. A path without a file yields
// an empty claim: the engine reports the missing file itself.
held_claim claim(const std::filesystem::path& path, const std::optional<file_identity>& identity,
                 std::chrono::milliseconds wait);

}  // namespace vellamesh::file_registry
