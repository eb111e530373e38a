#include "support/test_keys.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "vellamesh/common/error.h"

using namespace vellamesh;

namespace vellamesh::test_keys {
namespace {

// Like rsa_helper::generate_rsa_keypair, less its console line: OpenSSL's
// generator with the default public exponent of 65537.
rsa_helper::KeyPair make_pair(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (raw == nullptr) throw common::Error("cannot generate test RSA key");
  rsa_helper::Key private_key{rsa_helper::PKeyPtr(raw), true};
  rsa_helper::Key public_key = rsa_helper::public_half(private_key);
  return {std::move(private_key), std::move(public_key)};
}

}  // namespace

const rsa_helper::KeyPair& rsa4096() {
  static const rsa_helper::KeyPair pair = make_pair(4096);
  return pair;
}

const rsa_helper::KeyPair& rsa2048() {
  static const rsa_helper::KeyPair pair = make_pair(2048);
  return pair;
}

const rsa_helper::KeyPair& other2048() {
  static const rsa_helper::KeyPair pair = make_pair(2048);
  return pair;
}

}  // namespace vellamesh::test_keys
