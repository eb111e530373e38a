#include "vellamesh/store/database_query/keys.h"

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "common/scope_exit.h"

namespace vellamesh::database_query {

RsaHexKeys get_rsa_hex_keys() {
  // Ascending id is the table's natural order, so the oldest pair wins.
  auto rows = database_connection::execute("SELECT privkey, pubkey FROM rsa");
  const common::ScopeExit wipe([&rows] {
    for (auto& row : rows)
      if (auto* text = row.empty() ? nullptr : std::get_if<std::string>(&row[0]))
        common::cleanse(*text);
  });
  if (rows.size() > 1)
    console::print("Warning! You have multiple RSA keypairs in your datbase! Returning first one...");
  if (rows.empty()) return {};
  const auto& row = rows.front();
  RsaHexKeys keys;
  if (auto prv = common::as_optional_text(row.at(0), "stored private key"))
    keys.privkey = common::SecretString(prv->begin(), prv->end());
  keys.pubkey = common::as_optional_text(row.at(1), "stored public key");
  return keys;
}

void set_rsa(const rsa_helper::Key& prv, const rsa_helper::Key& pub) {
  auto connection = database_connection::get_connection();
  const common::SecretString prv_hex = rsa_helper::private_key_hex(prv);
  const std::string pub_hex = rsa_helper::public_key_hex(pub);
  console::print("Pubkey=", pub_hex);
  common::Params params = {std::string(prv_hex.begin(), prv_hex.end()), pub_hex};
  const common::ScopeExit wipe(
      [&params] { common::cleanse(std::get<std::string>(params[0])); });
  connection.run("INSERT INTO rsa (privkey, pubkey ) VALUES(?, ?);", params);
}

std::optional<rsa_helper::KeyPair> get_rsa_keypair(bool noerror) {
  auto keys = get_rsa_hex_keys();
  if (keys.privkey) {
    if (!keys.pubkey) throw common::Error("stored key pair has a private key but no public key");
    rsa_helper::KeyPair pair;
    pair.private_key = rsa_helper::parse_private_key_hex(*keys.privkey);
    pair.public_key = rsa_helper::parse_public_key_hex(*keys.pubkey);
    return pair;
  }
  if (noerror) return std::nullopt;
  common::fatal("#Error: RSA Keypair not found in database!", common::kStatusKeyPairMissing,
                database_connection::get_database_file_path());
}

}  // namespace vellamesh::database_query
