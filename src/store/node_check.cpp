#include "store/node_check.h"

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "common/paths.h"
#include "cryptography/node_key.h"
#include "store/database_query/sourced.h"
#include "store/node_files.h"
#include "store/schema.h"

namespace vellamesh::node_check {
namespace {

namespace fs = std::filesystem;
namespace db = database_connection;
using problem_list = std::vector<std::string>;

std::string database_name(const db::source& src) { return note::printable(src.database.string()); }

bool database_exists(const db::source& src) {
  std::error_code ec;
  return fs::is_regular_file(src.database, ec);
}

std::optional<std::string> integrity_problem(const db::source& src) {
  const auto problem = db::integrity_problem(*db::lease(src));
  if (!problem) return std::nullopt;
  return database_name(src) + " fails the integrity check: " + *problem;
}

std::string_view described(node_files::file_state state) {
  return state == node_files::file_state::other ? "holds another key than the node's pair"
                                                : "cannot be read";
}

// The stored pair's problems, or else those of the key files beside it.
void check_pair(const db::source& src, const fs::path& key_folder, problem_list& found) {
  const auto stored = database_query::first_rsa_hex_keys(src);
  if (!stored) return found.push_back(database_name(src) + " holds no key pair");
  const auto& prv = stored->privkey;
  const auto& pub = stored->pubkey;
  rsa_helper::key key;
  try {
    key = node_key::two_prime_rsa_private_key(prv ? std::string_view(prv->data(), prv->size())
                                                  : std::string_view());
  } catch (const common::Error&) {
    return found.push_back(database_name(src) + " holds no usable private key");
  }
  try {
    rsa_helper::check_usable(key);
  } catch (const common::Error& e) {
    return found.push_back(database_name(src) + " holds " + e.what());
  }
  const std::string pub_hex = rsa_helper::public_key_hex(key);
  if (!pub || *pub != pub_hex)
    return found.push_back(database_name(src) +
                           " holds a public key that is not its private key's");
  const common::SecretString prv_hex = rsa_helper::private_key_hex(key);
  const std::pair<const char*, std::string_view> files[] = {
      {node_files::kSecretKeyFile, {prv_hex.data(), prv_hex.size()}},
      {node_files::kPublicKeyFile, pub_hex}};
  for (const auto& [name, expected] : files) {
    const auto state = node_files::state_of(key_folder / name, expected);
    if (state == node_files::file_state::other || state == node_files::file_state::unreadable)
      found.push_back(paths::shown(key_folder / name) + " " + std::string(described(state)));
  }
}

}  // namespace

std::optional<std::string> foreign_database_problem(const db::source& src) {
  if (!database_exists(src)) return std::nullopt;
  const auto missing = db::missing_node_tables(*db::lease(src));
  if (missing && missing->empty()) return std::nullopt;
  std::string what = "it is not an SQLite database";
  if (missing && missing->size() == schema::kTables.size()) {
    what = "it has none of the node's tables";
  } else if (missing) {
    what = "it lacks the table";
    if (missing->size() > 1) what += "s";
    for (std::size_t i = 0; i < missing->size(); ++i) what += (i == 0 ? " " : ", ") + (*missing)[i];
  }
  return database_name(src) + " is not a node's database (" + what +
         "); move it away to make a new node there, or put the node's database back in "
         "its place";
}

problem_list problems(const db::source& src, const fs::path& key_folder) {
  problem_list found;
  if (!database_exists(src)) {
    const std::string kind = paths::kind_of(src.database);
    found.push_back(database_name(src) +
                    (kind == "nothing" ? " is missing" : " is " + kind + ", not a database"));
  } else if (auto foreign = foreign_database_problem(src)) {
    found.push_back(std::move(*foreign));
  } else if (auto damaged = integrity_problem(src)) {
    found.push_back(std::move(*damaged));
  } else {
    check_pair(src, key_folder, found);
  }
  for (std::string& warning : node_files::node_warnings(src.database, key_folder))
    found.push_back(std::move(warning));
  return found;
}

}  // namespace vellamesh::node_check
