// The node's RSA keys: generation, the key hex text form, DER key files,
// digests that sign node addresses, and RSAES-OAEP. One unit in several
// files: rsa_helper.cpp (key objects), rsa_helper_generation.cpp,
// rsa_helper_codec.cpp (DER and key hex), rsa_helper_check.cpp (the
// consistency of a parsed private key, and whether a node can use it), rsa_helper_files.cpp,
// rsa_helper_digest.cpp and rsa_helper_oaep.cpp.
//
// Key hex is the lowercase hexadecimal spelling of a key's DER encoding: a
// PKCS #1 RSAPrivateKey for a private key, an X.509 SubjectPublicKeyInfo for
// a public key. Every key in the system is stored, compared and passed
// around in that form.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vellamesh/common/bytes.h"
#include "vellamesh/cryptography/openssl_handle.h"

// OpenSSL's key object, as <openssl/types.h> declares it; users of key
// objects need not see the rest of OpenSSL.
typedef struct evp_pkey_st EVP_PKEY;

namespace vellamesh::rsa_helper {

// EVP_PKEY_free, for the key objects' owning pointer.
void free_pkey(EVP_PKEY* pkey) noexcept;
using pkey_ptr = openssl_handle::ptr<EVP_PKEY, free_pkey>;

// An RSA key object: a private key (which gives access to its public half)
// or a public key alone.
struct key {
  pkey_ptr pkey;
  bool is_private = false;
};

struct key_pair {
  key private_key;
  key public_key;
};

// Two keys are equal when their DER encodings are.
bool operator==(const key& a, const key& b);

// Prints "Generating RSA Key pair, please wait..." and makes a new key of
// `keysize` bits with public exponent 65537.
key_pair generate_rsa_keypair(int keysize);

// The public half of a key, as a public key object.
key public_half(const rsa_helper::key& key);

// DER encoding: RSAPrivateKey for a private key, SubjectPublicKeyInfo for a
// public key.
common::SecretBytes key_der(const rsa_helper::key& key);

// Key hex of the private key; throws when the key has no private half.
common::SecretString private_key_hex(const rsa_helper::key& key);
// Key hex of the key's public half (SubjectPublicKeyInfo).
std::string public_key_hex(const rsa_helper::key& key);

// Parse key hex or DER. Throw common::Error on text that is not
// hexadecimal, or bytes that are not a key of the expected form.
key parse_private_key_hex(std::string_view key_hex);
key parse_public_key_hex(std::string_view key_hex);
// Either accepted DER form: an RSAPrivateKey yields a private key, a
// SubjectPublicKeyInfo a public key.
key parse_key_der(std::span<const std::uint8_t> der);

// Throws common::Error (bad_key) saying why unless `key` is a private key
// a node can use: of 2048 bits or more, and passing OpenSSL's checks of its
// private half and of the pair, which find a factor that is not prime and
// CRT numbers that are not those of its factors. The primality tests take
// about 250 ms for a 4096-bit key: for a key taken in (restored or loaded
// by the tool), not for each use of one.
void check_usable(const rsa_helper::key& key);
// The same size, and a signature that the key's own public half verifies,
// as every peer will verify it: a factor that is not prime or a CRT number
// that is not its factors' makes it wrong. A few milliseconds where
// check_usable takes a quarter of a second, for a key already taken in
// that serves again (the tool's load at every run).
void check_signs(const rsa_helper::key& key);

// Writes the key's DER to `filename`, owner-only when it is a private key.
// On failure prints "Exception raised at save key file" and the reason, and
// returns false.
bool save_key(const std::filesystem::path& filename, const rsa_helper::key& key);
// Reads a key from a DER file. On an input or output failure prints
// "Exception raised at load key file" and the reason, and returns no result;
// so does a file that is not a regular file (a FIFO is not waited on) or
// is larger than the small-file limit (1 MiB). A file that reads but holds no key
// throws common::Error.
std::optional<key> load_key(const std::filesystem::path& filename);

// ---- Digests and address signatures ----

// SHA-256 of the message as 64 lowercase hexadecimal characters.
std::string _sha(std::span<const std::uint8_t> message);
std::string _sha(std::string_view message);

// "0x" and the raw RSA signature value of the message's hash text, in
// lowercase hexadecimal without leading zeros, as ASCII bytes. The text
// overload prints a warning and signs the text's UTF-8 bytes.
common::Bytes create_digest(std::span<const std::uint8_t> message, const key& rsa_prv_key);
common::Bytes create_digest(std::string_view message, const key& rsa_prv_key);

// True when `digest` is the signature of the message under the key's
// private half. Throws common::Error when the digest is not hexadecimal.
bool verify_digest(std::span<const std::uint8_t> message, const key& rsa_pub_key,
                   std::span<const std::uint8_t> digest);
bool verify_digest(std::string_view message, const key& rsa_pub_key,
                   std::span<const std::uint8_t> digest);

// ip "_" port "_" pub_key "_end", as bytes.
common::Bytes _make_address_string(std::string_view ip, std::string_view port,
                                   std::string_view pub_key);
common::Bytes create_address_digest(const key& rsa_prv_key, std::string_view ip,
                                    std::string_view port, std::string_view pub_key);
// Note the argument order: message, digest, key.
bool verify_address_digest(std::span<const std::uint8_t> bmessage,
                           std::span<const std::uint8_t> digest, const key& pub_key);

// RSAES-OAEP with SHA-1, MGF1-SHA-1 and an empty label.
common::Bytes pub_encrypt(const key& pubkey, std::span<const std::uint8_t> message);
common::SecretBytes prv_decrypt(const key& prvkey, std::span<const std::uint8_t> message);

// The names of earlier releases, kept for programs written against them.
using PKeyPtr [[deprecated("renamed pkey_ptr")]] = pkey_ptr;
using Key [[deprecated("renamed key")]] = key;
using KeyPair [[deprecated("renamed key_pair")]] = key_pair;

}  // namespace vellamesh::rsa_helper
