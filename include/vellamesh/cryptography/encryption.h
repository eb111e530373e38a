// AES in counter mode under a data item's own key and IV.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vellamesh/common/bytes.h"

namespace vellamesh {

// Encrypts and decrypts with AES-CTR, the whole 16-byte block counting as
// one big-endian 128-bit integer that starts at the IV's number on every
// call. Encryption and decryption are the same transformation.
//
// The IV is read as a number: a shorter one is that number with leading
// zero bytes, a longer one is taken only when its extra leading bytes are
// zero. The key is checked at encrypt and decrypt, not before: one of
// other than 16, 24 or 32 bytes is common::Error bad_key there, and a
// message that would carry the counter past its last block bad_input. A
// helper, once made, may be shared between threads.
class CipherHelper {
 public:
  // With a non-empty key, keeps key and IV as given (an IV is then
  // required). Without one, draws a fresh 32-byte key and 16-byte IV from
  // the strong random source.
  explicit CipherHelper(std::optional<common::SecretBytes> aes_key = std::nullopt,
                        std::optional<common::Bytes> raw_iv = std::nullopt);

  common::Bytes encrypt(std::span<const std::uint8_t> plaintext) const;
  common::Bytes encrypt(std::string_view plaintext) const;
  common::Bytes decrypt(std::span<const std::uint8_t> encrypted_message) const;

  common::SecretBytes aes_key;
  common::Bytes raw_iv;

 private:
  // The initial counter block: raw_iv's number as 16 big-endian bytes.
  std::array<std::uint8_t, 16> _aes_iv{};
};

}  // namespace vellamesh
