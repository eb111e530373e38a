// The files beside a node's database that hold its identity: whether the
// key files hold the node's pair, and which files holding a private key
// others can read or change. Read by the node's check and by the tool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellamesh::node_files {

inline constexpr const char* kSecretKeyFile = "secret_key";
inline constexpr const char* kPublicKeyFile = "public_key";

enum class file_state {
  matches,     // holds exactly the expected key hex
  missing,     // nothing of that name
  other,       // holds some other text
  unreadable,  // cannot be read, or is not a regular file
};

// What the file at `path` holds compared with `expected`.
file_state state_of(const std::filesystem::path& path, std::string_view expected);

// "<absolute path> is readable by others: chmod 600 <absolute path>" (or
// "writable" when only writing is open to them) when the file at `path` (a
// link is followed) grants anything to its group or to others; no result
// for an owner-only file, or one that does not exist.
std::optional<std::string> exposure_warning(const std::filesystem::path& path);

// Whether `name` is a name under which a private key is kept: secret_key,
// or secret_key. and anything (a pair set aside at a time, or the
// operator's own copy).
bool holds_secret_key(const std::string& name);

// The warnings for `database` and the secret key files of `key_folder`,
// the database first, then the key files in name order.
std::vector<std::string> node_warnings(const std::filesystem::path& database,
                                       const std::filesystem::path& key_folder);

}  // namespace vellamesh::node_files
