// What the text of a key file holds, as an operator may hand it over: key
// hex, DER bytes or PEM text, of a public or a private key of any kind.
#pragma once

#include <string_view>

#include "vellamesh/cryptography/rsa_helper.h"

namespace vellamesh::key_text {

// `text` less the line feeds and carriage returns at its end, which an
// editor or a copy through the clipboard adds.
std::string_view without_final_line_ends(std::string_view text);

// Whether `text` holds a private key of any kind: key hex or DER of a
// PKCS #1 or PKCS #8 key, or PEM text of one (encrypted ones included).
bool holds_private_key(std::string_view text);

// The node's private key from the text of a secret_key file (key hex of an
// RSAPrivateKey, final line ends passed over). Throws common::Error saying
// why unless it is an RSA private key of exactly two primes that passes
// the consistency check.
rsa_helper::Key two_prime_rsa_private_key(std::string_view text);

}  // namespace vellamesh::key_text
