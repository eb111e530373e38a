#include "vellamesh/store/database_query/keys.h"

#include <openssl/evp.h>
#include "store/database_query/sourced.h"

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/store/database_connection.h"
#include "common/scope_exit.h"
#include "cryptography/node_key.h"

namespace vellamesh::database_query {
namespace db = database_connection;
namespace {

// Each row as a pair. Rows are moved out of the engine, never copied: this
// is the one plain copy of each private key, wiped as it goes.
std::vector<rsa_hex_keys> pairs_of(std::vector<common::Row> rows) {
  const common::scope_exit wipe([&rows] {
    for (auto& row : rows)
      if (auto* text = row.empty() ? nullptr : std::get_if<std::string>(&row[0]))
        common::cleanse(*text);
  });
  std::vector<rsa_hex_keys> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows)
    pairs.push_back({common::as_optional_secret_text(row.at(0), "stored private key"),
                     common::as_optional_text(row.at(1), "stored public key")});
  return pairs;
}

// The first row of the table, or no result when it holds none.
std::optional<rsa_hex_keys> first_row(const db::source& src) {
  // Ascending id is the table's natural order, so the oldest pair wins.
  auto pairs = pairs_of(database_connection::execute(src, "SELECT privkey, pubkey FROM rsa"));
  if (pairs.size() > 1)
    console::print(
        "Warning! You have multiple RSA keypairs in your datbase! Returning first one...");
  if (pairs.empty()) return std::nullopt;
  return std::move(pairs.front());
}

std::optional<std::string> first_public_key_in(const std::vector<common::Row>& rows) {
  if (rows.empty()) return std::nullopt;
  return common::as_optional_text(rows.front().at(0), "stored public key");
}

constexpr std::string_view kFirstPublicKey = "SELECT pubkey FROM rsa ORDER BY id LIMIT 1";

[[noreturn]] void refuse(const db::source& src, const std::string& why) {
  throw common::Error("the key pair stored in " + note::printable(src.database.string()) + " " +
                          why + "; nothing was generated or changed",
                      common::ErrorCode::bad_key);
}

// A private key without its public half in the row would sign as one node
// while peers know another.
void require_matching_halves(const db::source& src, const rsa_helper::key_pair& pair) {
  if (rsa_helper::public_key_hex(pair.private_key) != rsa_helper::public_key_hex(pair.public_key))
    refuse(src, "does not hold one pair: its public key is not the public half of its private key");
}

// Whether `text` is the key hex of a private key (final line ends passed
// over), as a row or a file another program wrote may hold one.
bool holds_private_key_hex(std::string_view text) {
  try {
    rsa_helper::parse_private_key_hex(node_key::without_final_line_ends(text));
    return true;
  } catch (const common::Error&) {
    return false;
  }
}

[[noreturn]] void unusable(const std::string& why) {
  throw common::Error(why, common::ErrorCode::bad_key);
}

}  // namespace

rsa_hex_keys get_rsa_hex_keys(const db::source& src) {
  return first_row(src).value_or(rsa_hex_keys{});
}

void set_rsa(const db::source& src, const rsa_helper::key& prv, const rsa_helper::key& pub) {
  set_rsa_hex(src, rsa_helper::private_key_hex(prv), rsa_helper::public_key_hex(pub));
}

void set_rsa_hex(const db::source& src, const common::SecretString& prv_hex,
                 const std::string& pub_hex) {
  auto connection = db::lease(src);
  console::print("Pubkey=", pub_hex);
  // Built in place: an initializer list would leave a copy of the private
  // key behind, freed unwiped.
  common::Params params;
  params.reserve(2);
  params.emplace_back(std::in_place_type<std::string>, prv_hex.begin(), prv_hex.end());
  params.emplace_back(pub_hex);
  const common::scope_exit wipe([&params] { common::cleanse(std::get<std::string>(params[0])); });
  connection->run("INSERT INTO rsa (privkey, pubkey ) VALUES(?, ?);", params);
}

std::optional<rsa_helper::key_pair> get_rsa_keypair(const db::source& src, missing_pair missing) {
  const std::optional<rsa_hex_keys> keys = first_row(src);
  if (keys && keys->privkey) {
    if (!keys->pubkey)
      refuse(src,
             "lacks its public key (the first row of the rsa table has a private key and a NULL "
             "pubkey)");
    rsa_helper::key_pair pair;
    pair.private_key = rsa_helper::parse_private_key_hex(*keys->privkey);
    pair.public_key = rsa_helper::parse_public_key_hex(*keys->pubkey);
    require_matching_halves(src, pair);
    return pair;
  }
  // A row without its private key is an identity that was lost, not a
  // node without one: a new pair would replace it without a word.
  if (keys && missing == missing_pair::no_result)
    refuse(src, "has no private key (restore it there, or remove the row)");
  if (missing == missing_pair::no_result) return std::nullopt;
  common::fatal("#Error: RSA Keypair not found in database!", common::kStatusKeyPairMissing,
                src.database);
}

std::optional<rsa_hex_keys> first_rsa_hex_keys(const db::source& src) {
  auto pairs = pairs_of(
      database_connection::execute(src, "SELECT privkey, pubkey FROM rsa ORDER BY id LIMIT 1"));
  if (pairs.empty()) return std::nullopt;
  return std::move(pairs.front());
}

std::optional<std::string> first_rsa_public_key_hex(const db::source& src) {
  return first_public_key_in(database_connection::execute(src, kFirstPublicKey));
}

std::optional<std::string> first_rsa_public_key_hex(database_connection::connection& connection) {
  return first_public_key_in(connection.run(kFirstPublicKey));
}

std::vector<rsa_hex_keys> all_rsa_hex_keys(const db::source& src) {
  return pairs_of(database_connection::execute(src, "SELECT privkey, pubkey FROM rsa ORDER BY id"));
}

std::size_t count_rsa_pairs(const db::source& src) {
  const auto rows = database_connection::execute(src, "SELECT COUNT(*) FROM rsa");
  return static_cast<std::size_t>(common::as_integer(rows.at(0).at(0), "key pair count"));
}

void replace_rsa_hex(database_connection::connection& connection,
                     const common::SecretString& prv_hex, const std::string& pub_hex) {
  connection.run("DELETE FROM rsa");
  common::Params params;
  params.reserve(2);
  params.emplace_back(std::in_place_type<std::string>, prv_hex.begin(), prv_hex.end());
  params.emplace_back(pub_hex);
  const common::scope_exit wipe([&params] { common::cleanse(std::get<std::string>(params[0])); });
  connection.run("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)", params);
}

void replace_rsa_hex(const db::source& src, const common::SecretString& prv_hex,
                     const std::string& pub_hex) {
  db::source_write write(src);
  replace_rsa_hex(write.connection(), prv_hex, pub_hex);
  write.commit();
}

// ---- The free calls: the program directory's node, resolved once ----

rsa_hex_keys get_rsa_hex_keys() { return get_rsa_hex_keys(db::program_directory_source()); }

void set_rsa(const rsa_helper::key& prv, const rsa_helper::key& pub) {
  set_rsa(db::program_directory_source(), prv, pub);
}

void set_rsa_hex(const common::SecretString& prv_hex, const std::string& pub_hex) {
  set_rsa_hex(db::program_directory_source(), prv_hex, pub_hex);
}

std::optional<rsa_helper::key_pair> get_rsa_keypair(bool noerror) {
  return get_rsa_keypair(db::program_directory_source(),
                         noerror ? missing_pair::no_result : missing_pair::fatal);
}

std::optional<rsa_hex_keys> first_rsa_hex_keys() {
  return first_rsa_hex_keys(db::program_directory_source());
}

std::optional<std::string> first_rsa_public_key_hex() {
  return first_rsa_public_key_hex(db::program_directory_source());
}

std::vector<rsa_hex_keys> all_rsa_hex_keys() {
  return all_rsa_hex_keys(db::program_directory_source());
}

std::size_t count_rsa_pairs() { return count_rsa_pairs(db::program_directory_source()); }

void replace_rsa_hex(const common::SecretString& prv_hex, const std::string& pub_hex) {
  replace_rsa_hex(db::program_directory_source(), prv_hex, pub_hex);
}

std::optional<std::string> pair_problem(const rsa_hex_keys& keys) {
  if (!keys.privkey) return "its key pair has no private key";
  rsa_helper::key prv;
  try {
    prv = rsa_helper::parse_private_key_hex(*keys.privkey);
  } catch (const common::Error& e) {
    return "its private key is not usable: " + std::string(e.what());
  }
  if (EVP_PKEY_get_base_id(prv.pkey.get()) != EVP_PKEY_RSA) return "its key is not an RSA key";
  if (const int bits = EVP_PKEY_get_bits(prv.pkey.get()); bits < kMinimumKeyBits)
    return "its key has " + std::to_string(bits) + " bits, fewer than the " +
           std::to_string(kMinimumKeyBits) + " a node's identity needs";
  try {
    rsa_helper::check_usable(prv);
  } catch (const common::Error& e) {
    return "its private key is " + std::string(e.what());
  }
  // Whatever is in the public column is handed to peers as the node's key.
  if (keys.pubkey && holds_private_key_hex(*keys.pubkey))
    return "its public column holds a private key";
  if (!keys.pubkey || *keys.pubkey != rsa_helper::public_key_hex(prv))
    return "its public key is not the public half of its private key";
  return std::nullopt;
}

std::vector<numbered_rsa_hex_keys> numbered_rsa_hex_keys_on(
    database_connection::connection& connection) {
  auto rows = connection.run("SELECT privkey, pubkey, id FROM rsa ORDER BY id");
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(common::as_integer(row.at(2), "key pair id"));
  std::vector<rsa_hex_keys> pairs = pairs_of(std::move(rows));
  std::vector<numbered_rsa_hex_keys> numbered;
  numbered.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) numbered.push_back({ids[i], std::move(pairs[i])});
  return numbered;
}

rsa_hex_keys usable_rsa_hex_keys(database_connection::connection& connection) {
  auto pairs = pairs_of(connection.run("SELECT privkey, pubkey FROM rsa ORDER BY id LIMIT 1"));
  if (pairs.empty()) unusable("it holds no key pair");
  if (auto problem = pair_problem(pairs.front())) unusable(*problem);
  return std::move(pairs.front());
}

}  // namespace vellamesh::database_query
