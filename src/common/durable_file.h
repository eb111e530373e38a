// Crash-safe whole-file writes.
//
// Temporary files are named ".<file name>.vellamesh-tmp.XXXXXX" in the
// folder of the file they will replace (XXXXXX: six letters or digits that
// mkostemp picks). The marker "vellamesh-tmp" is in no name the operator
// would choose, so the clean-up of leftovers removes only files the tool
// made itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/unique_fd.h"

namespace vellamesh::durable_file {

// The marker in every temporary file name, between the dots.
inline constexpr std::string_view kTemporaryMarker = "vellamesh-tmp";

// Modes of the files written, set exactly whatever the process umask.
// Files that hold secrets: read and write for the owner alone.
inline constexpr mode_t kOwnerOnly = 0600;
// Other files: readable by all, written by the owner.
inline constexpr mode_t kShared = 0644;

// Where a call takes `named`, its messages name the file so rather than by
// `path` (empty: by `path`): a file of a node folder by its name in the
// folder, as the operator knows it.

// Throws the common::Error a replacement of `path` would for a directory
// in its place, so that a caller can check before it changes anything.
void require_replaceable(const std::filesystem::path& path,
                         const std::filesystem::path& named = {});

// A replacement of one file with exactly `contents`, made ready in the
// constructor and put in place by commit(), so that a write that cannot
// happen fails before anything depends on it.
//
// Normally the bytes go to a temporary file beside `path`, which is
// flushed to disk in the constructor and renamed over the target in
// commit(); the folder is flushed after the rename. A crash at any moment
// leaves the old file or the whole new one. Where no temporary file can be
// made (a folder the run cannot write) but `path` is a regular file it can
// write, the constructor only checks that, and commit() rewrites the file
// in place: not crash-safe, but the one write that can succeed there.
// Never for a secret (mode kOwnerOnly): a private key truncated and not yet
// written again would be lost, so that replacement fails instead.
//
// The new file has mode `mode` whatever the umask. Both steps throw
// common::Error naming the file on failure; a temporary file is removed
// when the replacement goes without commit(). In place, `contents` must
// live until commit().
class replacement {
 public:
  replacement(const std::filesystem::path& path, std::string_view contents, mode_t mode,
              const std::filesystem::path& named = {});
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;
  ~replacement();

  void commit();

  // Whether commit() will rewrite the existing file in place (no temporary
  // file could be made), so that the old contents go with it.
  bool in_place() const { return temp_.empty(); }

 private:
  std::filesystem::path path_;
  std::filesystem::path named_;
  std::string_view contents_;
  mode_t mode_;
  std::string temp_;  // empty when the file is rewritten in place
  bool committed_ = false;
};

// Replaces `path` with exactly `contents` at once (a replacement committed
// straight away).
void write(const std::filesystem::path& path, std::string_view contents, mode_t mode);

// Makes a new, empty temporary file for `path`, with mode `mode` whatever
// the umask, and stores its name in `name`. On failure the descriptor is
// not valid and errno tells why.
common::unique_fd make_temporary(const std::filesystem::path& path, mode_t mode, std::string& name);

// The same in `folder`, named `prefix` and six letters or digits: for a
// file whose temporary name must be short, with a prefix of its own that
// holds a marker no operator's name would.
common::unique_fd make_temporary_in(const std::filesystem::path& folder, std::string_view prefix,
                                    mode_t mode, std::string& name);

// Removes the temporary files that writes of `path` interrupted by a crash
// left beside it: regular files named exactly as make_temporary names them,
// and nothing else. Best effort: a file that cannot be removed stays. Only
// for callers that hold the lock of the folder, so that no other run is
// writing `path` at the same time.
void remove_leftovers(const std::filesystem::path& path);
// The temporary files remove_leftovers(path) would remove.
std::vector<std::filesystem::path> find_leftovers(const std::filesystem::path& path);
// The same for the temporary files make_temporary_in names.
void remove_leftovers_in(const std::filesystem::path& folder, std::string_view prefix);

// Moves the finished file `temp` to `path` unless something already has
// that name, then flushes the folder. Returns false, leaving `temp` where it
// is, when the name is taken; throws common::Error on other failures.
bool move_into_place_unless_taken(const std::filesystem::path& temp,
                                  const std::filesystem::path& path,
                                  const std::filesystem::path& named = {});

// Flushes a file's contents to disk; throws common::Error on failure.
void sync_file(const std::filesystem::path& path);

}  // namespace vellamesh::durable_file
