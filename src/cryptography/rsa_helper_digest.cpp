// Digests and address signatures: the raw RSA signature of a message's
// SHA-256 hash text, spelled "0x" and lowercase hexadecimal.
#include <algorithm>
#include <string>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "cryptography/openssl_error.h"
#include "cryptography/rsa_helper_internal.h"

namespace vellamesh::rsa_helper {
namespace {

constexpr std::size_t kShaTextSize = 64;

using md_ptr = openssl_handle::ptr<EVP_MD, EVP_MD_free>;

using openssl_error::fail;

const EVP_MD* sha256() {
  static const md_ptr md(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
  if (!md) fail("cannot fetch SHA-256");
  return md.get();
}

// The hash text as a big-endian number, left-padded to the modulus length,
// as the raw RSA operations take it.
common::Bytes padded_hash_number(std::span<const std::uint8_t> message, std::size_t k) {
  if (k <= kShaTextSize)
    throw common::Error("RSA key too small to sign a hash text", common::ErrorCode::bad_key);
  const std::string hash = _sha(message);
  common::Bytes block(k, 0);
  std::copy(hash.begin(), hash.end(), block.end() - static_cast<std::ptrdiff_t>(kShaTextSize));
  return block;
}

// The hexadecimal digits of a digest, after an optional "0x" prefix and
// without leading zeros. Throws when the digest is not hexadecimal text.
std::span<const std::uint8_t> digest_digits(std::span<const std::uint8_t> digest) {
  const bool prefixed =
      digest.size() >= 2 && digest[0] == '0' && (digest[1] == 'x' || digest[1] == 'X');
  const std::size_t prefix = prefixed ? 2 : 0;
  for (std::size_t i = prefix; i < digest.size(); ++i)
    if (hex::digit_value(static_cast<char>(digest[i])) < 0)
      throw common::Error(
          "digest is not hexadecimal text: bad character at offset " + std::to_string(i),
          common::ErrorCode::bad_input);
  digest = digest.subspan(prefix);
  if (digest.empty())
    throw common::Error("digest is not hexadecimal text: no digits", common::ErrorCode::bad_input);
  std::size_t zeros = 0;
  while (zeros < digest.size() && digest[zeros] == '0') ++zeros;
  return digest.subspan(zeros);
}

// Writes the number spelled by `digits` big-endian into the whole of `out`.
void digits_to_block(std::span<const std::uint8_t> digits, common::Bytes& out) {
  std::size_t pos = out.size();
  for (std::size_t i = digits.size(); i > 0; i -= std::min<std::size_t>(i, 2)) {
    const int lo = hex::digit_value(static_cast<char>(digits[i - 1]));
    const int hi = i >= 2 ? hex::digit_value(static_cast<char>(digits[i - 2])) : 0;
    out[--pos] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
}

common::Bytes digest_text(std::span<const std::uint8_t> signature) {
  std::string digits = hex::encode(signature);
  const std::size_t first = digits.find_first_not_of('0');
  digits.erase(0, first == std::string::npos ? digits.size() - 1 : first);
  return common::to_bytes("0x" + digits);
}

}  // namespace

std::string _sha(std::span<const std::uint8_t> message) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data_or_empty(message), message.size(), hash, &size, sha256(), nullptr) != 1)
    fail("SHA-256 failed");
  return hex::encode(std::span<const unsigned char>(hash, size));
}

std::string _sha(std::string_view message) { return _sha(as_bytes(message)); }

common::Bytes create_digest(std::span<const std::uint8_t> message, const key& rsa_prv_key) {
  require_private(rsa_prv_key, "create_digest");
  const std::size_t k = modulus_bytes(rsa_prv_key);
  const common::Bytes m = padded_hash_number(message, k);
  // The private operation runs inside OpenSSL, with its blinding and
  // constant-time exponentiation; no padding is added to m.
  const pkey_ctx_ptr ctx =
      context_for(rsa_prv_key, EVP_PKEY_sign_init, RSA_NO_PADDING, "cannot set up raw RSA signing");
  common::Bytes signature(k);
  std::size_t size = signature.size();
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, m.data(), m.size()) != 1)
    fail("raw RSA signing failed");
  signature.resize(size);
  return digest_text(signature);
}

common::Bytes create_digest(std::string_view message, const key& rsa_prv_key) {
  console::print(
      "Warning: create_digest was called with non-bytes variable: auto encodes it to bytes");
  return create_digest(as_bytes(message), rsa_prv_key);
}

bool verify_digest(std::span<const std::uint8_t> message, const key& rsa_pub_key,
                   std::span<const std::uint8_t> digest) {
  require_key(rsa_pub_key, "verify_digest");
  const std::span<const std::uint8_t> digits = digest_digits(digest);
  const std::size_t k = modulus_bytes(rsa_pub_key);
  // More digits than the modulus has is a number at or above it.
  if (digits.size() > 2 * k) return false;
  const common::Bytes m = padded_hash_number(message, k);
  common::Bytes s(k, 0);
  digits_to_block(digits, s);

  const pkey_ctx_ptr ctx = context_for(rsa_pub_key, EVP_PKEY_verify_recover_init, RSA_NO_PADDING,
                                       "cannot set up raw RSA verification");
  common::Bytes recovered(k);
  std::size_t size = recovered.size();
  if (EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &size, s.data(), s.size()) != 1) {
    // A number not below the modulus is no signature of anything.
    if (ERR_GET_REASON(ERR_peek_error()) == RSA_R_DATA_TOO_LARGE_FOR_MODULUS) {
      ERR_clear_error();
      return false;
    }
    fail("raw RSA verification failed");
  }
  return size == k && std::equal(recovered.begin(), recovered.end(), m.begin());
}

bool verify_digest(std::string_view message, const key& rsa_pub_key,
                   std::span<const std::uint8_t> digest) {
  return verify_digest(as_bytes(message), rsa_pub_key, digest);
}

common::Bytes _make_address_string(std::string_view ip, std::string_view port,
                                   std::string_view pub_key) {
  std::string text;
  text.reserve(ip.size() + port.size() + pub_key.size() + 6);
  text.append(ip).append("_").append(port).append("_").append(pub_key).append("_end");
  return common::to_bytes(text);
}

common::Bytes create_address_digest(const key& rsa_prv_key, std::string_view ip,
                                    std::string_view port, std::string_view pub_key) {
  return create_digest(std::span<const std::uint8_t>(_make_address_string(ip, port, pub_key)),
                       rsa_prv_key);
}

bool verify_address_digest(std::span<const std::uint8_t> bmessage,
                           std::span<const std::uint8_t> digest, const key& pub_key) {
  return verify_digest(bmessage, pub_key, digest);
}

}  // namespace vellamesh::rsa_helper
