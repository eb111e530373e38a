#include "key_tool/check.h"

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/keys.h"
#include "vellamesh/store/locator.h"
#include "common/directory_lock.h"
#include "common/paths.h"
#include "setup/file_modes.h"
#include "setup/key_files.h"
#include "setup/key_text.h"
#include "setup/node_database.h"

namespace vellamesh::check {
namespace {

namespace fs = std::filesystem;
namespace db = database_connection;
using Problems = std::vector<std::string>;

std::string database_name() { return note::printable(db::get_database_file_path().string()); }

std::optional<std::string> integrity_problem() {
  const auto rows = db::query_all("PRAGMA integrity_check");
  const auto* first = rows.empty() ? nullptr : std::get_if<std::string>(&rows.front().at(0));
  if (first && *first == "ok") return std::nullopt;
  return database_name() +
         " fails the integrity check: " + note::printable(first ? *first : "no answer");
}

std::string_view described(key_files::State state) {
  return state == key_files::State::kOther ? "holds another key than the node's pair"
                                           : "cannot be read";
}

// The stored pair's problems, or else those of the key files beside it.
void check_pair(const fs::path& node_dir, Problems& found) {
  const auto stored = database_query::first_rsa_hex_keys();
  if (!stored) return found.push_back(database_name() + " holds no key pair");
  const auto& prv = stored->privkey;
  const auto& pub = stored->pubkey;
  rsa_helper::Key key;
  try {
    key = key_text::two_prime_rsa_private_key(prv ? std::string_view(prv->data(), prv->size())
                                                  : std::string_view());
  } catch (const common::Error&) {
    return found.push_back(database_name() + " holds no usable private key");
  }
  try {
    rsa_helper::check_usable(key);
  } catch (const common::Error& e) {
    return found.push_back(database_name() + " holds " + e.what());
  }
  const std::string pub_hex = rsa_helper::public_key_hex(key);
  if (!pub || *pub != pub_hex)
    return found.push_back(database_name() + " holds a public key that is not its private key's");
  const common::SecretString prv_hex = rsa_helper::private_key_hex(key);
  const std::pair<const char*, std::string_view> files[] = {
      {key_files::kSecretKeyFile, {prv_hex.data(), prv_hex.size()}},
      {key_files::kPublicKeyFile, pub_hex}};
  for (const auto& [name, expected] : files) {
    const auto state = key_files::state_of(node_dir / name, expected);
    if (state == key_files::State::kOther || state == key_files::State::kUnreadable)
      found.push_back(paths::shown(node_dir / name) + " " + std::string(described(state)));
  }
}

}  // namespace

Problems problems(const fs::path& node_dir) {
  std::error_code ec;
  if (!fs::is_directory(node_dir, ec)) return {paths::shown(node_dir) + " is not a folder"};
  locator::set_program_directory(paths::absolute(node_dir));
  const directory_lock::DirectoryLocks locks({locator::module_path()});
  Problems found;
  if (!db::database_exists()) {
    found.push_back(database_name() + " is missing");
  } else if (auto foreign = node_database::problem()) {
    found.push_back(std::move(*foreign));
  } else if (auto damaged = integrity_problem()) {
    found.push_back(std::move(*damaged));
  } else {
    check_pair(paths::absolute(node_dir), found);
  }
  for (std::string& warning : file_modes::node_warnings(db::get_database_file_path(), node_dir))
    found.push_back(std::move(warning));
  return found;
}

}  // namespace vellamesh::check
