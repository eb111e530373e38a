// The node's own key pair in the `rsa` table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vellamesh/common/bytes.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"

namespace vellamesh::database_query {

// The stored pair as key hex. Both members are no result when the table is
// empty; with several rows a warning is printed and the first is used.
struct rsa_hex_keys {
  std::optional<common::SecretString> privkey;
  std::optional<std::string> pubkey;
};
rsa_hex_keys get_rsa_hex_keys();

// Prints "Pubkey=" with the public key hex and stores the pair as a new row.
void set_rsa(const rsa_helper::key& prv, const rsa_helper::key& pub);
// The same for a pair already spelled as key hex (by a caller that needs
// the texts itself and encodes them once).
void set_rsa_hex(const common::SecretString& prv_hex, const std::string& pub_hex);

// The stored pair as key objects, its public key checked to be the private
// key's public half (common::Error bad_key otherwise, naming the database).
// When the table is empty: no result if `noerror`, otherwise fatal (status
// -7). When its first row has no private key (NULL): common::Error bad_key
// naming the database if `noerror`, so
// that no caller makes a new identity in the place of a lost one;
// otherwise fatal (status -7).
std::optional<rsa_helper::key_pair> get_rsa_keypair(bool noerror = false);

// Quiet reads for the node's own programs: the first stored pair as it is,
// unchecked and without the warning about several pairs; no result when
// the table is empty.
std::optional<rsa_hex_keys> first_rsa_hex_keys();
// Its public key hex alone (no private key is read); no result when the
// table is empty or the first row has none. The overload reads on a
// connection the caller holds, inside its transaction.
std::optional<std::string> first_rsa_public_key_hex();
std::optional<std::string> first_rsa_public_key_hex(database_connection::connection& connection);
// Every stored pair, in table order; a half a row lacks (NULL) is no result.
std::vector<rsa_hex_keys> all_rsa_hex_keys();
// How many pairs the table holds.
std::size_t count_rsa_pairs();
// Replaces every stored pair by this one, in one transaction, printing
// nothing.
void replace_rsa_hex(const common::SecretString& prv_hex, const std::string& pub_hex);

// The smallest key a node's identity may have: a smaller one can be
// factored by others.
inline constexpr int kMinimumKeyBits = 2048;
// The first stored pair, read on `connection` (a database other than the
// node's, such as a backup), checked to be a node's identity: an RSA private
// key of two primes and at least kMinimumKeyBits bits that passes the key
// check, and as public key its public half. Both members are set. Throws
// common::Error (bad_key) saying what is wrong, without naming the file;
// the engine's error when the file has no such table.
rsa_hex_keys usable_rsa_hex_keys(database_connection::connection& connection);

// Why `keys` is no pair usable_rsa_hex_keys takes, as its errors say it
// ("its key has 1024 bits, ...", "its public column holds a private key");
// no result when it is one. A quarter of a second for a 4096-bit key.
std::optional<std::string> pair_problem(const rsa_hex_keys& keys);

// A stored pair with the id of its row.
struct numbered_rsa_hex_keys {
  std::int64_t id = 0;
  rsa_hex_keys keys;
};
// Every stored pair on `connection`, in table order.
std::vector<numbered_rsa_hex_keys> numbered_rsa_hex_keys_on(
    database_connection::connection& connection);

// The names of earlier releases, kept for programs written against them.
using RsaHexKeys [[deprecated("renamed rsa_hex_keys")]] = rsa_hex_keys;

}  // namespace vellamesh::database_query
