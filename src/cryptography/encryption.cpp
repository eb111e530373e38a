#include "vellamesh/cryptography/encryption.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/openssl_handle.h"
#include "cryptography/openssl_error.h"

namespace vellamesh {
namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kGeneratedKeySize = 32;
// OpenSSL takes lengths as int; longer inputs go through in pieces, which
// continue the same keystream.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// The 128-bit counter as two 64-bit halves: 32-bit targets have no wider
// integer type.
struct counter {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

using cipher_ctx_ptr = openssl_handle::ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using cipher_ptr = openssl_handle::ptr<EVP_CIPHER, EVP_CIPHER_free>;

using openssl_error::fail;

// The last 16 bytes, as a big-endian number; earlier ones are shifted out.
template <class ByteRange>
counter read_big_endian(const ByteRange& bytes) {
  counter value;
  for (std::uint8_t b : bytes) {
    value.high = value.high << 8 | value.low >> 56;
    value.low = value.low << 8 | b;
  }
  return value;
}

std::array<std::uint8_t, kBlockSize> counter_block(counter value) {
  std::array<std::uint8_t, kBlockSize> block{};
  for (std::size_t i = 0; i < 8; ++i) {
    block[7 - i] = static_cast<std::uint8_t>(value.high >> (8 * i));
    block[15 - i] = static_cast<std::uint8_t>(value.low >> (8 * i));
  }
  return block;
}

// An IV names a 128-bit number; a longer one is accepted only when its
// extra leading bytes are zero.
void check_iv(const common::Bytes& iv) {
  if (iv.empty())
    throw common::Error("AES IV is missing: a given AES key needs an IV",
                        common::ErrorCode::bad_key);
  if (iv.size() <= kBlockSize) return;
  const auto extra = iv.begin() + static_cast<std::ptrdiff_t>(iv.size() - kBlockSize);
  if (std::any_of(iv.begin(), extra, [](std::uint8_t b) { return b != 0; }))
    throw common::Error(
        "AES IV of " + std::to_string(iv.size()) + " bytes does not fit a 128-bit counter",
        common::ErrorCode::bad_key);
}

// The fetched ciphers are immutable and shared, so fetching each once saves
// a provider look-up on every call.
const EVP_CIPHER* ctr_cipher(std::size_t key_size) {
  static const cipher_ptr aes128(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr));
  static const cipher_ptr aes192(EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr));
  static const cipher_ptr aes256(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
  const EVP_CIPHER* cipher = nullptr;
  switch (key_size) {
    case 16: cipher = aes128.get(); break;
    case 24: cipher = aes192.get(); break;
    case 32: cipher = aes256.get(); break;
    default:
      throw common::Error("AES key must be 16, 24 or 32 bytes, got " + std::to_string(key_size),
                          common::ErrorCode::bad_key);
  }
  if (cipher == nullptr) fail("cannot fetch AES-" + std::to_string(key_size * 8) + "-CTR");
  return cipher;
}

// Refuses inputs whose last block would need a counter past 2^128 - 1,
// where the counter would otherwise wrap to zero and reuse keystream.
void check_counter_room(counter start, std::size_t input_size) {
  if (input_size == 0) return;
  // The room left is 2^128 - 1 - start, whose halves are start's, inverted.
  const std::uint64_t extra_blocks = (std::uint64_t{input_size} - 1) / kBlockSize;
  if (start.high == ~std::uint64_t{0} && extra_blocks > ~start.low)
    throw common::Error("AES-CTR input of " + std::to_string(input_size) +
                            " bytes would carry the counter past 2^128 - 1",
                        common::ErrorCode::bad_input);
}

}  // namespace

CipherHelper::CipherHelper(std::optional<common::SecretBytes> key,
                           std::optional<common::Bytes> iv) {
  if (key && !key->empty()) {
    if (!iv)
      throw common::Error("AES IV is missing: a given AES key needs an IV",
                          common::ErrorCode::bad_key);
    check_iv(*iv);
    aes_key = std::move(*key);
    raw_iv = std::move(*iv);
  } else {
    aes_key.resize(kGeneratedKeySize);
    raw_iv.resize(kBlockSize);
    if (RAND_priv_bytes(aes_key.data(), static_cast<int>(aes_key.size())) != 1)
      fail("cannot draw a random AES key");
    if (RAND_bytes(raw_iv.data(), static_cast<int>(raw_iv.size())) != 1)
      fail("cannot draw a random AES IV");
  }
  _aes_iv = counter_block(read_big_endian(raw_iv));
}

common::Bytes CipherHelper::encrypt(std::span<const std::uint8_t> plaintext) const {
  const EVP_CIPHER* cipher = ctr_cipher(aes_key.size());
  check_counter_room(read_big_endian(_aes_iv), plaintext.size());
  common::Bytes out(plaintext.size());
  if (plaintext.empty()) return out;

  cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("cannot allocate an AES context");
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, aes_key.data(), _aes_iv.data(), nullptr) != 1)
    fail("cannot set up AES-CTR");
  for (std::size_t done = 0; done < plaintext.size();) {
    const std::size_t chunk = std::min(plaintext.size() - done, kMaxChunk);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &written, plaintext.data() + done,
                          static_cast<int>(chunk)) != 1)
      fail("AES-CTR encryption failed");
    done += static_cast<std::size_t>(written);
  }
  return out;
}

common::Bytes CipherHelper::encrypt(std::string_view plaintext) const {
  return encrypt(
      std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

common::Bytes CipherHelper::decrypt(std::span<const std::uint8_t> encrypted_message) const {
  return encrypt(encrypted_message);
}

}  // namespace vellamesh
