// The key pairs in a node's rsa table as vellamesh-key restore meets them,
// and setting aside those it replaces, as files beside the key files.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "vellamesh/common/bytes.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "node_folder.h"

namespace vellamesh::key_tool::stored_pairs {

// A pair as key hex; a half the row lacks (NULL) is empty.
struct hex_pair {
  common::SecretString prv;
  std::string pub;
};
bool operator==(const hex_pair& a, const hex_pair& b);

hex_pair of(const rsa_helper::key_pair& pair);

// How many rows the rsa table of `node` holds.
std::size_t count(const database_connection::source& node);

// The stored rows, in table order, that are not `pair`, each once.
std::vector<hex_pair> other_than(const database_connection::source& node, const hex_pair& pair);

// Writes each of `pairs` to secret_key.<time> and public_key.<time> in the
// node's folder (owner-only, never over an existing file; an attempt
// number as the tool gives one when the names are taken) and names them on
// standard error; a pair that `kept_files`, the key files just set aside,
// hold already is passed over.
void set_aside(const node_folder::resolved& node, const std::vector<hex_pair>& pairs,
               const std::vector<std::filesystem::path>& kept_files, std::time_t now);

}  // namespace vellamesh::key_tool::stored_pairs
