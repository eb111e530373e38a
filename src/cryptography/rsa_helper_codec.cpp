// The key codec: DER (a PKCS #1 RSAPrivateKey for a private key, an X.509
// SubjectPublicKeyInfo for a public key) and key hex, its lowercase
// hexadecimal spelling. OpenSSL decodes and encodes; this file only holds
// it to exactly those two forms, in DER.
#include <algorithm>
#include <string>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "cryptography/openssl_error.h"
#include "cryptography/rsa_helper_internal.h"

namespace vellamesh::rsa_helper {
namespace {

using decoder_ctx_ptr = openssl_handle::ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using encoder_ctx_ptr = openssl_handle::ptr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;

using openssl_error::fail;

// Copies DER that OpenSSL allocated, then wipes and frees OpenSSL's
// buffer, since it may hold a private key.
common::SecretBytes take_der(unsigned char* raw, std::size_t size) {
  common::SecretBytes der;
  try {
    der.assign(raw, raw + size);
  } catch (...) {
    OPENSSL_clear_free(raw, size);
    throw;
  }
  OPENSSL_clear_free(raw, size);
  return der;
}

bool has_private_exponent(const EVP_PKEY* pkey) {
  BIGNUM* raw = nullptr;
  const bool found = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &raw) == 1;
  const bignum_ptr d(raw);
  ERR_clear_error();
  return found && d != nullptr;
}

// A decoder for one structure of RSA key in DER. Setting one up finds and
// chains OpenSSL's decoders, which with OpenSSL 3.0 costs ten times a
// decoding, and a placement parses the node's key every time; so each
// thread sets up one per structure and decodes every such key with it. The
// context writes each key it decodes to `decoded`, which therefore never
// moves.
struct key_decoder {
  key_decoder(const char* structure, int selection)
      : ctx(OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", structure, "RSA", selection, nullptr,
                                          nullptr)) {}
  key_decoder(const key_decoder&) = delete;
  key_decoder& operator=(const key_decoder&) = delete;

  EVP_PKEY* decoded = nullptr;
  decoder_ctx_ptr ctx;
};

key_decoder& private_key_decoder() {
  thread_local key_decoder decoder("type-specific", EVP_PKEY_KEYPAIR);
  return decoder;
}

key_decoder& public_key_decoder() {
  thread_local key_decoder decoder("SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY);
  return decoder;
}

// The RSA key that `decoder` decodes from the DER element at the start of
// `der`, or null when it decodes none; `trailing` is then the number of
// bytes after that element.
pkey_ptr decode_rsa(key_decoder& decoder, std::span<const std::uint8_t> der,
                    std::size_t& trailing) {
  if (!decoder.ctx) fail("cannot create a key decoder");
  decoder.decoded = nullptr;
  const unsigned char* data = data_or_empty(der);
  trailing = der.size();
  const bool ok = OSSL_DECODER_from_data(decoder.ctx.get(), &data, &trailing) == 1;
  pkey_ptr pkey(std::exchange(decoder.decoded, nullptr));
  // OpenSSL's reason for bytes it cannot decode says no more than that.
  ERR_clear_error();
  if (!ok || !pkey || !EVP_PKEY_is_a(pkey.get(), "RSA")) return nullptr;
  return pkey;
}

// OpenSSL's decoders also take neighbouring forms (a PKCS #8
// PrivateKeyInfo for an RSAPrivateKey, a PKCS #1 RSAPublicKey or foreign
// algorithm parameters for a SubjectPublicKeyInfo) and encodings that are
// not DER. Encoding the decoded key again gives the one DER spelling of the
// form asked for; bytes that differ from it are refused, so that a key has
// one key hex, and bytes after the key likewise.
void require_own_encoding(const common::SecretBytes& again, std::span<const std::uint8_t> der,
                          std::size_t trailing, const std::string& what, const char* form) {
  if (trailing != 0)
    throw common::Error(
        "cannot parse " + what + ": " + std::to_string(trailing) + " trailing bytes after the key",
        common::ErrorCode::bad_key);
  if (!std::equal(again.begin(), again.end(), der.begin(), der.end()))
    throw common::Error("cannot parse " + what + ": not in the DER form of " + form,
                        common::ErrorCode::bad_key);
}

// The private key that `der` spells, or null when it is no private key.
pkey_ptr decode_private(std::span<const std::uint8_t> der, const std::string& what) {
  std::size_t trailing = 0;
  pkey_ptr pkey = decode_rsa(private_key_decoder(), der, trailing);
  if (!pkey || !has_private_exponent(pkey.get())) return nullptr;
  require_own_encoding(encode_private(pkey.get()), der, trailing, what, "a PKCS #1 RSAPrivateKey");
  require_consistent(pkey.get(), what);
  return pkey;
}

// The public key that `der` spells, or null when it is no public key.
pkey_ptr decode_public(std::span<const std::uint8_t> der, const std::string& what) {
  std::size_t trailing = 0;
  pkey_ptr pkey = decode_rsa(public_key_decoder(), der, trailing);
  if (!pkey) return nullptr;
  require_own_encoding(encode_public(pkey.get()), der, trailing, what,
                       "an RSA SubjectPublicKeyInfo");
  return pkey;
}

key parse_private_der(std::span<const std::uint8_t> der) {
  pkey_ptr pkey = decode_private(der, "RSA private key");
  if (!pkey)
    throw common::Error("cannot parse RSA private key: not a PKCS #1 RSAPrivateKey",
                        common::ErrorCode::bad_key);
  return key{std::move(pkey), true};
}

key parse_public_der(std::span<const std::uint8_t> der) {
  pkey_ptr pkey = decode_public(der, "RSA public key");
  if (!pkey)
    throw common::Error("cannot parse RSA public key: not an RSA SubjectPublicKeyInfo",
                        common::ErrorCode::bad_key);
  return key{std::move(pkey), false};
}

}  // namespace

common::SecretBytes encode_private(const EVP_PKEY* pkey) {
  const encoder_ctx_ptr ctx(
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0)
    fail("cannot create an RSAPrivateKey encoder");
  unsigned char* raw = nullptr;
  std::size_t size = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &raw, &size) != 1) fail("cannot encode RSA private key");
  return take_der(raw, size);
}

common::SecretBytes encode_public(const EVP_PKEY* pkey) {
  unsigned char* raw = nullptr;
  const int size = i2d_PUBKEY(pkey, &raw);
  if (size <= 0) fail("cannot encode RSA public key");
  return take_der(raw, static_cast<std::size_t>(size));
}

common::SecretBytes key_der(const rsa_helper::key& key) {
  require_key(key, "key_der");
  return key.is_private ? encode_private(key.pkey.get()) : encode_public(key.pkey.get());
}

common::SecretString private_key_hex(const rsa_helper::key& key) {
  require_private(key, "private_key_hex");
  return hex::encode<common::SecretString>(encode_private(key.pkey.get()));
}

std::string public_key_hex(const rsa_helper::key& key) {
  require_key(key, "public_key_hex");
  return hex::encode(encode_public(key.pkey.get()));
}

// Key hex that is not hexadecimal is a bad key, not bad input of another kind.
template <class Decode>
auto decode_key_hex(Decode decode) {
  try {
    return decode();
  } catch (const common::Error& e) {
    if (e.code() == common::ErrorCode::bad_key) throw;
    throw common::Error(e.what(), common::ErrorCode::bad_key);
  }
}

key parse_private_key_hex(std::string_view key_hex) {
  return parse_private_der(
      decode_key_hex([key_hex] { return hex::decode_secret(key_hex, "private key hex"); }));
}

key parse_public_key_hex(std::string_view key_hex) {
  return parse_public_der(
      decode_key_hex([key_hex] { return hex::decode(key_hex, "public key hex"); }));
}

key parse_key_der(std::span<const std::uint8_t> der) {
  if (pkey_ptr pkey = decode_private(der, "RSA key")) return key{std::move(pkey), true};
  if (pkey_ptr pkey = decode_public(der, "RSA key")) return key{std::move(pkey), false};
  throw common::Error(
      "cannot parse RSA key: neither a PKCS #1 RSAPrivateKey nor an RSA SubjectPublicKeyInfo",
      common::ErrorCode::bad_key);
}

}  // namespace vellamesh::rsa_helper
