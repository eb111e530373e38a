// Whole reads of the small text files the operator edits or hands over.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "vellamesh/common/bytes.h"
#include "common/unique_fd.h"

namespace vellamesh::small_file {

// Files the tool reads whole are a few kilobytes; anything far larger is a
// mistake (a log written over the file, a link to a device) and is refused
// rather than read into memory.
inline constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

// `path` opened read-only, at once whatever it is: a FIFO, a device or a
// socket ("<failure>: not a regular file") or a folder ("<failure>: Is a
// directory") is refused without waiting for a writer. The descriptor
// returned blocks again, as a plain open's would. Every file the programs
// open by a name the operator gives is opened here.
common::unique_fd open_regular(const std::filesystem::path& path, std::string_view failure);

// The bytes of the regular file at `path`, at most `max_bytes` of them.
// Throws common::Error "<failure>: <reason>" when the file cannot be opened
// or read, is not a regular file (a directory reads "Is a directory"), or
// is larger. Never blocks on a FIFO.
std::string read(const std::filesystem::path& path, std::string_view failure,
                 std::size_t max_bytes = kMaxBytes);
// The same, for a file that holds a secret: its bytes are only ever held in
// memory that is wiped when freed.
common::SecretString read_secret(const std::filesystem::path& path, std::string_view failure,
                                 std::size_t max_bytes = kMaxBytes);

}  // namespace vellamesh::small_file
