// Key objects: their owning pointer, equality, public halves, and the
// checks every operation makes of the key it is given.
#include "vellamesh/cryptography/rsa_helper.h"

#include <string>

#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include "vellamesh/common/error.h"
#include "cryptography/openssl_error.h"
#include "cryptography/rsa_helper_internal.h"

namespace vellamesh::rsa_helper {

using openssl_error::fail;

void free_pkey(EVP_PKEY* pkey) noexcept { EVP_PKEY_free(pkey); }

const std::uint8_t* data_or_empty(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

void require_key(const rsa_helper::key& key, const char* operation) {
  if (!key.pkey)
    throw common::Error(std::string(operation) + " was given an empty key object",
                        common::ErrorCode::bad_key);
}

void require_private(const rsa_helper::key& key, const char* operation) {
  require_key(key, operation);
  if (!key.is_private)
    throw common::Error(std::string(operation) + " needs a private key, got a public key",
                        common::ErrorCode::bad_key);
}

std::size_t modulus_bytes(const rsa_helper::key& key) {
  const int size = EVP_PKEY_get_size(key.pkey.get());
  if (size <= 0) fail("cannot read the RSA modulus length");
  return static_cast<std::size_t>(size);
}

pkey_ctx_ptr context_for(const rsa_helper::key& key, int (*init)(EVP_PKEY_CTX*), int padding,
                         const char* setup_failure) {
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr));
  if (!ctx) fail("cannot create an RSA operation context");
  if (init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
    fail(setup_failure);
  return ctx;
}

bool operator==(const key& a, const key& b) {
  if (a.is_private != b.is_private) return false;
  if (!a.pkey || !b.pkey) return !a.pkey && !b.pkey;
  return key_der(a) == key_der(b);
}

key public_half(const rsa_helper::key& key) {
  require_key(key, "public_half");
  OSSL_PARAM* raw_params = nullptr;
  if (EVP_PKEY_todata(key.pkey.get(), EVP_PKEY_PUBLIC_KEY, &raw_params) != 1)
    fail("cannot export RSA public key");
  const openssl_handle::ptr<OSSL_PARAM, OSSL_PARAM_free> params(raw_params);
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    fail("cannot build RSA public key");
  return rsa_helper::key{pkey_ptr(raw), false};
}

}  // namespace vellamesh::rsa_helper
