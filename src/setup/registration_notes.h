// What the node registration command tells the operator on standard error
// about what it stores: the peer key's fingerprint, and warnings about a key
// text, port or address that will not work as the operator likely meant.
// The registration itself stores everything as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellamesh::registration_notes {

// The fingerprint of the peer key when `key_text`, less any line feeds at
// its end, is key hex of an RSA public key (capitals accepted); no result
// otherwise.
std::optional<std::string> peer_fingerprint(std::string_view key_text);

// Warnings, without the "warning: " prefix, about a registration of
// `key_text` (read from `key_file`) at `ip` and `port`: a text that is not
// key hex of an RSA public key, one in
// capitals or ending in a line feed, a port that is not a number from 1 to
// 65535 as written in decimal, and an address equal to the node's own in
// config.json (or a config.json that cannot be read for the comparison).
std::vector<std::string> warnings(std::string_view key_file, std::string_view key_text,
                                  std::string_view ip, std::string_view port);

// The error that refuses a registration of `key_file` because it holds a
// private key (stored, it would be shared with every peer).
std::string private_key_refusal(std::string_view key_file);

// The warning when `key_text`, less line feeds at its end and in any case,
// is `own_pub_hex`, the key hex of this node's own public key.
std::optional<std::string> own_key_warning(std::string_view key_file, std::string_view key_text,
                                           std::string_view own_pub_hex);

// The note after the registration: the node stored, with its fingerprint
// and the database; or, when `existed`, the warning that an equal row was
// there and nothing was stored.
void report_outcome(bool existed, std::string_view key_text, std::string_view ip,
                    std::string_view port);

}  // namespace vellamesh::registration_notes
