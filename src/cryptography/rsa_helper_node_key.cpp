#include "cryptography/node_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/openssl_handle.h"

namespace vellamesh::node_key {
namespace {

using big_number = openssl_handle::ptr<BIGNUM, BN_clear_free>;

// Whether the key has a third prime: OpenSSL keeps the factors of a
// multi-prime key as rsa-factor3 and on.
bool has_third_prime(const rsa_helper::key& key) {
  BIGNUM* raw = nullptr;
  const bool found = EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &raw) == 1;
  const big_number factor(raw);
  ERR_clear_error();
  return found;
}

}  // namespace

std::string_view without_final_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

rsa_helper::key two_prime_rsa_private_key(std::string_view text) {
  rsa_helper::key key = rsa_helper::parse_private_key_hex(without_final_line_ends(text));
  if (EVP_PKEY_get_base_id(key.pkey.get()) != EVP_PKEY_RSA)
    throw common::Error("not an RSA private key", common::ErrorCode::bad_key);
  if (has_third_prime(key))
    throw common::Error("an RSA private key of more than two primes, which nodes do not use",
                        common::ErrorCode::bad_key);
  return key;
}

}  // namespace vellamesh::node_key
