#include "vellamesh/cryptography/fingerprint.h"

#include <array>

#include <openssl/evp.h>

#include "vellamesh/common/hex.h"
#include "cryptography/openssl_error.h"

namespace vellamesh::fingerprint {

std::string of_der(std::span<const std::uint8_t> der) {
  std::array<unsigned char, 32> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1)
    openssl_error::fail("cannot compute a key fingerprint");
  // Base64 of 32 bytes is 44 characters, the last one padding.
  std::array<unsigned char, 45> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_size));
  std::string text(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string of_key_hex(std::string_view key_hex) { return of_der(hex::decode(key_hex, "key hex")); }

}  // namespace vellamesh::fingerprint
