// Warnings about node files that hold the private key and that others can
// read or change: the database, secret_key and the secret keys set aside
// beside it. The tool never changes a mode the operator set; it says how
// to fix it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellamesh::file_modes {

// "<absolute path> is readable by others: chmod 600 <absolute path>" (or
// "writable" when only writing is open to them) when the file at `path` (a
// link is followed) grants anything to its group or to others; no result
// for an owner-only file, or one that does not exist.
std::optional<std::string> exposure_warning(const std::filesystem::path& path);

// Whether `name` is a name of the working directory under which a private
// key is kept: secret_key, or secret_key. and anything (a pair set aside at
// a time, or the operator's own copy).
bool holds_secret_key(const std::string& name);

// The warnings for `database` and the secret key files of `work_dir`, the
// database first, then the key files in name order.
std::vector<std::string> node_warnings(const std::filesystem::path& database,
                                       const std::filesystem::path& work_dir);

}  // namespace vellamesh::file_modes
