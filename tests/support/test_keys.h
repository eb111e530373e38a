// RSA key pairs shared by every test in the process.
//
// Each pair is generated on first use, or read from the file a run hands
// in (see write_keys), and kept until the process ends, so the suite pays
// for one 4096-bit key at most. Generation prints nothing, so a test may
// call these while it captures standard output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vellamesh/cryptography/rsa_helper.h"

namespace vellamesh::test_keys {

// The size the node uses; for tests of key forms and message limits that
// depend on it.
const rsa_helper::key_pair& rsa4096();
// Smaller keys for everything else; two distinct pairs for tests that need
// a key that does not match.
const rsa_helper::key_pair& rsa2048();
const rsa_helper::key_pair& other2048();

// Keys no node can use, each made once. Their numbers are those of a key
// pair (n = p q, e d = 1 modulo p - 1 and q - 1, the CRT numbers those of
// p and q), so that they parse, but: too few bits; a first "prime" that is
// the product of two primes (every signature then fails to verify); or,
// as a key object alone since it never parses, a CRT exponent one off.
const rsa_helper::key_pair& rsa512();
const rsa_helper::key_pair& rsa1024();
const rsa_helper::key_pair& composite_prime2048();
const rsa_helper::key_pair& wrong_crt2048();

// An RSA public key of the exponent 65537 whose modulus is `bytes` read
// as a number: a key that parses, whatever its bytes hold.
rsa_helper::key public_key_of_modulus(std::string_view bytes);

// The pair's private key hex as plain text, to write into files and rows.
std::string secret_hex(const rsa_helper::key_pair& pair);

// Writes every pair above to `file` (owner-only), for a test process to
// read when the environment variable VELLAMESH_TEST_KEYS names the file:
// its keys then come from there instead of being made.
void write_keys(const std::filesystem::path& file);

}  // namespace vellamesh::test_keys
