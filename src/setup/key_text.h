// What the text of a key file holds, as an operator may hand it over: key
// hex, DER bytes or PEM text, of a public or a private key of any kind.
#pragma once

#include <string_view>

#include "vellamesh/cryptography/rsa_helper.h"

namespace vellamesh::key_text {

// `text` less the line feeds and carriage returns at its end, which an
// editor or a copy through the clipboard adds.
std::string_view without_final_line_ends(std::string_view text);

// Whether the bytes of a key file hold a private key of any kind in any
// form tools and editors make of one: DER of a PKCS #1, PKCS #8 (encrypted
// ones included), SEC 1 or DSA key, as raw bytes, as hex or base64 (either
// case of hex, wrapped or not, with white space, NULs, quotes, "0x" or
// separators around or inside it, a line pasted into it, in UTF-8 or
// UTF-16, beside other text), as an array of decimal bytes, or PEM armour
// of any spelling; a key in OpenSSH's own format; any of these in base64
// again or packed by gzip or zlib; also the start of such a key cut short
// once 8 bytes of its private part are there. A stream that unpacks to
// more than a key file may hold counts as holding one. Linear in the size
// of `bytes`; never throws.
bool holds_private_key_material(std::string_view bytes);

// The node's private key from the text of a secret_key file (key hex of an
// RSAPrivateKey, final line ends passed over). Throws common::Error saying
// why unless it is an RSA private key of exactly two primes that passes
// the consistency check.
rsa_helper::key two_prime_rsa_private_key(std::string_view text);

}  // namespace vellamesh::key_text
