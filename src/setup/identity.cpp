#include "setup/identity.h"

#include "vellamesh/common/bytes.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/fingerprint.h"
#include "vellamesh/store/database_connection.h"
#include "common/paths.h"

namespace vellamesh::identity {
namespace {

namespace fs = std::filesystem;
using key_files::file_state;
using paths::shown;

std::string_view described(file_state state) {
  switch (state) {
    case file_state::matches: return "matches";
    case file_state::missing: return "is missing";
    case file_state::other: return "holds another key";
    case file_state::unreadable: return "cannot be read";
  }
  return "";
}

std::string key_files_clause(const fs::path& work_dir, file_state secret, file_state pub) {
  if (secret == file_state::matches && pub == file_state::matches) return "";
  const std::string where = shown(work_dir);
  if (secret == file_state::missing && pub == file_state::missing)
    return "; no key files in " + where + " (the key pair is in the database)";
  return "; in " + where + ": " + key_files::kSecretKeyFile + " " + std::string(described(secret)) +
         ", " + key_files::kPublicKeyFile + " " + std::string(described(pub)) +
         " (the node's key pair is in the database)";
}

}  // namespace

std::string location_note(const fs::path& database, std::string_view fingerprint,
                          const fs::path& work_dir, file_state secret, file_state pub) {
  return "node database " + shown(database) + ", public key " + std::string(fingerprint) +
         key_files_clause(work_dir, secret, pub);
}

void report_location(const node_keys& keys) {
  std::error_code ec;
  const fs::path work_dir = fs::current_path(ec);
  note::print(location_note(database_connection::get_database_file_path(),
                            fingerprint::of_key_hex(keys.pub_hex), ec ? fs::path(".") : work_dir,
                            keys.secret, keys.pub));
}

void report_set_aside(const std::vector<fs::path>& kept) {
  if (kept.empty()) return;
  std::string names;
  for (const fs::path& path : kept) names += (names.empty() ? "" : " and ") + shown(path);
  note::print("set aside the key files of another key pair as " + names +
              ", before writing the new pair to " + key_files::kSecretKeyFile + " and " +
              key_files::kPublicKeyFile);
}

}  // namespace vellamesh::identity
