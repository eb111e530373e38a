// What the files of the rsa_helper unit share, and nothing else includes
// but the unit's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "vellamesh/common/bytes.h"
#include "vellamesh/cryptography/openssl_handle.h"
#include "vellamesh/cryptography/rsa_helper.h"

namespace vellamesh::rsa_helper {

using pkey_ctx_ptr = openssl_handle::ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
// Numbers of a key may be secret; they are wiped as they are freed.
using bignum_ptr = openssl_handle::ptr<BIGNUM, BN_clear_free>;

// ---- Key objects (rsa_helper.cpp) ----

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OpenSSL rejects null input pointers even for empty input.
const std::uint8_t* data_or_empty(std::span<const std::uint8_t> bytes);

// Throw common::Error naming `operation` for an empty key object, or for a
// key without its private half.
void require_key(const rsa_helper::key& key, const char* operation);
void require_private(const rsa_helper::key& key, const char* operation);

// The modulus length in bytes.
std::size_t modulus_bytes(const rsa_helper::key& key);
// A context for one operation with the key, begun by `init`
// (EVP_PKEY_sign_init, ...) with the RSA `padding`; `setup_failure` is the
// message when that fails.
pkey_ctx_ptr context_for(const rsa_helper::key& key, int (*init)(EVP_PKEY_CTX*), int padding,
                         const char* setup_failure);

// ---- DER (rsa_helper_codec.cpp) ----

common::SecretBytes encode_private(const EVP_PKEY* pkey);
common::SecretBytes encode_public(const EVP_PKEY* pkey);

// ---- The key check (rsa_helper_check.cpp) ----

// Throws common::Error "cannot parse <what>: ..." unless the numbers of a
// decoded private key belong together.
void require_consistent(const EVP_PKEY* pkey, const std::string& what);

// ---- Key generation (rsa_helper_generation.cpp) ----

// How many key generations generate_rsa_keypair races: one per processor
// the calling thread may run on (its affinity, not the machine's count),
// at most 8. With one, the key is generated in the calling thread alone.
unsigned key_generations();

}  // namespace vellamesh::rsa_helper
