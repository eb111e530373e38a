// The node's own private key as a secret_key file or the rsa table holds
// it, parsed as strictly as the node's programs need it.
#pragma once

#include <string_view>

#include "vellamesh/cryptography/rsa_helper.h"

namespace vellamesh::node_key {

// `text` less the line feeds and carriage returns at its end, which an
// editor or a copy through the clipboard adds.
std::string_view without_final_line_ends(std::string_view text);

// The private key in `text` (key hex of an RSAPrivateKey, final line ends
// passed over). Throws common::Error (bad_key) saying why unless it is an
// RSA private key of exactly two primes that passes the consistency check.
rsa_helper::key two_prime_rsa_private_key(std::string_view text);

}  // namespace vellamesh::node_key
