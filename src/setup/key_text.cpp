#include "setup/key_text.h"

#include "cryptography/key_material.h"
#include "cryptography/node_key.h"

namespace vellamesh::key_text {

std::string_view without_final_line_ends(std::string_view text) {
  return node_key::without_final_line_ends(text);
}

bool holds_private_key_material(std::string_view bytes) {
  return key_material::holds_private_key_material(bytes);
}

rsa_helper::key two_prime_rsa_private_key(std::string_view text) {
  return node_key::two_prime_rsa_private_key(text);
}

}  // namespace vellamesh::key_text
