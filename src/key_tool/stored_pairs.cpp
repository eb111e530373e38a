#include "key_tool/stored_pairs.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "common/durable_file.h"
#include "common/small_file.h"
#include "common/paths.h"
#include "setup/key_files.h"
#include "store/database_query/sourced.h"

namespace vellamesh::key_tool::stored_pairs {
namespace {

namespace fs = std::filesystem;

bool file_holds(const fs::path& path, std::string_view contents) {
  try {
    const common::SecretString text = small_file::read_secret(path, "set-aside key file");
    return std::string_view(text.data(), text.size()) == contents;
  } catch (const common::Error&) {
    return false;
  }
}

bool kept_already(const hex_pair& pair, const std::vector<fs::path>& kept_files) {
  const auto holds = [&kept_files](std::string_view contents) {
    return contents.empty() ||
           std::any_of(kept_files.begin(), kept_files.end(),
                       [contents](const fs::path& file) { return file_holds(file, contents); });
  };
  return holds({pair.prv.data(), pair.prv.size()}) && holds(pair.pub);
}

bool taken(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Writes a new file, flushed, that takes `path` only if nothing has.
bool write_new(const fs::path& path, std::string_view contents) {
  std::string temp;
  common::unique_fd fd = durable_file::make_temporary(path, durable_file::kOwnerOnly, temp);
  if (!fd.valid()) {
    const int err = errno;
    throw common::Error("cannot write " + paths::shown(path) + ": " + common::errno_text(err),
                        common::code_of_errno(err));
  }
  for (std::string_view rest = contents; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      throw common::Error("cannot write " + paths::shown(path) + ": " + common::errno_text(err),
                          common::code_of_errno(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.close();
  durable_file::sync_file(temp);
  if (durable_file::move_into_place_unless_taken(temp, path, path.filename())) return true;
  ::unlink(temp.c_str());
  return false;
}

// The two names of one attempt in `folder`, both free.
std::pair<fs::path, fs::path> free_names(const fs::path& folder, std::time_t now) {
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const fs::path secret =
        folder / key_files::set_aside_name(key_files::kSecretKeyFile, now, attempt);
    const fs::path pub =
        folder / key_files::set_aside_name(key_files::kPublicKeyFile, now, attempt);
    if (!taken(secret) && !taken(pub)) return {secret, pub};
  }
  throw common::Error("cannot set aside the stored key pair: every name for this second is taken");
}

// A half that the row lacks (NULL) gets no file.
void set_aside_one(const node_folder::resolved& node, const hex_pair& pair, std::time_t now) {
  for (;;) {
    const auto [secret, pub] = free_names(node.folder, now);
    std::string names;
    if (!pair.prv.empty()) {
      if (!write_new(secret, {pair.prv.data(), pair.prv.size()})) continue;
      names = paths::shown(secret);
    }
    if (!pair.pub.empty()) {
      if (!write_new(pub, pair.pub)) continue;
      names += (names.empty() ? "" : " and ") + paths::shown(pub);
    }
    if (!names.empty())
      note::print("set aside the key pair stored in " +
                  note::printable(node.source.database.string()) + " as " + names);
    return;
  }
}

}  // namespace

bool operator==(const hex_pair& a, const hex_pair& b) { return a.prv == b.prv && a.pub == b.pub; }

hex_pair of(const rsa_helper::key_pair& pair) {
  return {rsa_helper::private_key_hex(pair.private_key),
          rsa_helper::public_key_hex(pair.public_key)};
}

std::size_t count(const database_connection::source& node) {
  return database_query::count_rsa_pairs(node);
}

std::vector<hex_pair> other_than(const database_connection::source& node, const hex_pair& pair) {
  std::vector<hex_pair> found;
  for (auto& row : database_query::all_rsa_hex_keys(node)) {
    hex_pair stored{row.privkey.value_or(common::SecretString()), row.pubkey.value_or("")};
    if (!(stored == pair) && std::find(found.begin(), found.end(), stored) == found.end())
      found.push_back(std::move(stored));
  }
  return found;
}

void set_aside(const node_folder::resolved& node, const std::vector<hex_pair>& pairs,
               const std::vector<fs::path>& kept_files, std::time_t now) {
  for (const hex_pair& pair : pairs)
    if (!kept_already(pair, kept_files)) set_aside_one(node, pair, now);
}

}  // namespace vellamesh::key_tool::stored_pairs
