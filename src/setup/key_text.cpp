#include "setup/key_text.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"

namespace vellamesh::key_text {
namespace {

using BigNumber = openssl_handle::Ptr<BIGNUM, BN_clear_free>;

bool der_is_private_key(std::span<const std::uint8_t> der) {
  const unsigned char* at = der.data();
  const rsa_helper::PKeyPtr key(d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der.size())));
  ERR_clear_error();
  return key != nullptr;
}

bool is_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text)
    if (hex::digit_value(c) < 0) return false;
  return true;
}

// Whether the key has a third prime: OpenSSL keeps the factors of a
// multi-prime key as rsa-factor3 and on.
bool has_third_prime(const rsa_helper::Key& key) {
  BIGNUM* raw = nullptr;
  const bool found = EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &raw) == 1;
  const BigNumber factor(raw);
  ERR_clear_error();
  return found;
}

}  // namespace

std::string_view without_final_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool holds_private_key(std::string_view text) {
  if (text.find("PRIVATE KEY-----") != std::string_view::npos) return true;
  const std::string_view trimmed = without_final_line_ends(text);
  if (is_hex(trimmed)) {
    const common::SecretBytes der = hex::decode_secret(trimmed);
    return der_is_private_key(der);
  }
  return der_is_private_key({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

rsa_helper::Key two_prime_rsa_private_key(std::string_view text) {
  rsa_helper::Key key = rsa_helper::parse_private_key_hex(without_final_line_ends(text));
  if (EVP_PKEY_get_base_id(key.pkey.get()) != EVP_PKEY_RSA)
    throw common::Error("not an RSA private key", common::ErrorCode::bad_key);
  if (has_third_prime(key))
    throw common::Error("an RSA private key of more than two primes, which nodes do not use",
                        common::ErrorCode::bad_key);
  return key;
}

}  // namespace vellamesh::key_text
