// Crash-safe whole-file writes.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace vellamesh::durable_file {

// Permission of files that hold secrets: read and write for the owner alone.
inline constexpr mode_t kOwnerOnly = 0600;
// Permission of other files, before the process umask is applied.
inline constexpr mode_t kShared = 0666;

// Replaces `path` with exactly `contents`, so that a crash at any moment
// leaves either the old file or the complete new one: the bytes go to a
// temporary file in the same folder, which is flushed to disk and renamed
// over the target, and the folder is flushed after the rename. The new file
// has permission `mode` (less the umask, unless `mode` is kOwnerOnly, which
// is applied as it stands) whatever the old file had. Throws common::Error
// naming the file on failure; the temporary file is removed then.
void write(const std::filesystem::path& path, std::string_view contents, mode_t mode);

// The name of a new temporary file for `path`, as a mkostemp template:
// ".<file name>.XXXXXX" in the same folder.
std::string temporary_template(const std::filesystem::path& path);

// Removes the temporary files that writes of `path` interrupted by a crash
// left beside it (regular files named as temporary_template makes them).
// Best effort: a file that cannot be removed stays. Only for callers that
// know no other process is writing `path` at the same time.
void remove_leftovers(const std::filesystem::path& path);

// Moves the finished file `temp` to `path` unless something already has
// that name, then flushes the folder. Returns false, leaving `temp` where it
// is, when the name is taken; throws common::Error on other failures.
bool move_into_place_unless_taken(const std::filesystem::path& temp,
                                  const std::filesystem::path& path);

// Flushes a file's contents to disk; throws common::Error on failure.
void sync_file(const std::filesystem::path& path);

// Removes the file `path` (not a folder) and flushes its folder. Returns
// false when there was no such file or it could not be removed.
bool remove(const std::filesystem::path& path);

}  // namespace vellamesh::durable_file
