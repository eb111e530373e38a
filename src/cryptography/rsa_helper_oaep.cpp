// RSAES-OAEP of PKCS #1 with its default parameters: SHA-1, MGF1 with
// SHA-1, and an empty label.
#include <string>

#include <openssl/rsa.h>

#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "cryptography/openssl_error.h"
#include "cryptography/rsa_helper_internal.h"

namespace vellamesh::rsa_helper {
namespace {

// RSAES-OAEP with SHA-1 leaves k - 2 * 20 - 2 bytes for the message.
constexpr std::size_t kOaepOverhead = 42;

using openssl_error::fail;

}  // namespace

common::Bytes pub_encrypt(const key& pubkey, std::span<const std::uint8_t> message) {
  require_key(pubkey, "pub_encrypt");
  const std::size_t k = modulus_bytes(pubkey);
  const std::size_t limit = k > kOaepOverhead ? k - kOaepOverhead : 0;
  if (message.size() > limit)
    throw common::Error("RSA-OAEP message of " + std::to_string(message.size()) +
                            " bytes is longer than the " + std::to_string(limit) +
                            " bytes this key takes",
                        common::ErrorCode::bad_input);
  const pkey_ctx_ptr ctx = context_for(pubkey, EVP_PKEY_encrypt_init, RSA_PKCS1_OAEP_PADDING,
                                       "cannot set up RSA-OAEP encryption");
  common::Bytes out(k);
  std::size_t size = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, data_or_empty(message), message.size()) != 1)
    fail("RSA-OAEP encryption failed");
  out.resize(size);
  return out;
}

common::SecretBytes prv_decrypt(const key& prvkey, std::span<const std::uint8_t> message) {
  require_private(prvkey, "prv_decrypt");
  const pkey_ctx_ptr ctx = context_for(prvkey, EVP_PKEY_decrypt_init, RSA_PKCS1_OAEP_PADDING,
                                       "cannot set up RSA-OAEP decryption");
  common::SecretBytes out(modulus_bytes(prvkey));
  std::size_t size = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, data_or_empty(message), message.size()) != 1)
    fail("cannot decrypt RSA-OAEP ciphertext");
  out.resize(size);
  return out;
}

}  // namespace vellamesh::rsa_helper
