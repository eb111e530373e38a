#include "setup/key_text.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "cryptography/node_key.h"

namespace vellamesh::key_text {
namespace {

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

}  // namespace

std::string_view without_final_line_ends(std::string_view text) {
  return node_key::without_final_line_ends(text);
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
  return node_key::two_prime_rsa_private_key(text);
}

}  // namespace vellamesh::key_text
