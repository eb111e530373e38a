// Crash-safe whole-file writes.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace durable_file {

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

}  // namespace durable_file
