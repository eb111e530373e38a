// The key pairs in a node's rsa table as vellamesh-key restore meets them,
// and setting aside those it replaces, as files beside the key files.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "vellamesh/common/bytes.h"
#include "vellamesh/cryptography/rsa_helper.h"

namespace vellamesh::stored_pairs {

// A pair as key hex; a half the row lacks (NULL) is empty.
struct HexPair {
  common::SecretString prv;
  std::string pub;
};
bool operator==(const HexPair& a, const HexPair& b);

HexPair of(const rsa_helper::KeyPair& pair);

// How many rows the rsa table holds.
std::size_t count();

// The stored rows, in table order, that are not `pair`, each once.
std::vector<HexPair> other_than(const HexPair& pair);

// Writes each of `pairs` to secret_key.<time> and public_key.<time> in the
// working directory (owner-only, never over an existing file; an attempt
// number as the tool gives one when the names are taken) and names them on
// standard error; a pair that `kept_files`, the key files just set aside,
// hold already is passed over.
void set_aside(const std::vector<HexPair>& pairs,
               const std::vector<std::filesystem::path>& kept_files, std::time_t now);

}  // namespace vellamesh::stored_pairs
