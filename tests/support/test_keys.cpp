#include "support/test_keys.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "common/durable_file.h"
#include "vellamesh/common/error.h"

using namespace vellamesh;

namespace vellamesh::test_keys {
namespace {

// Like rsa_helper::generate_rsa_keypair, less its console line: OpenSSL's
// generator with the default public exponent of 65537.
rsa_helper::key_pair make_pair(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (raw == nullptr) throw common::Error("cannot generate test RSA key");
  rsa_helper::key private_key{rsa_helper::pkey_ptr(raw), true};
  rsa_helper::key public_key = rsa_helper::public_half(private_key);
  return {std::move(private_key), std::move(public_key)};
}

using big_number = openssl_handle::ptr<BIGNUM, BN_clear_free>;
using context = openssl_handle::ptr<BN_CTX, BN_CTX_free>;

big_number number() {
  big_number n(BN_new());
  if (!n) throw common::Error("cannot make a test number");
  return n;
}

void must(int rc) {
  if (rc != 1) throw common::Error("cannot compute a test key");
}

big_number prime(int bits, const context& ctx) {
  big_number p = number();
  must(BN_generate_prime_ex2(p.get(), bits, 0, nullptr, nullptr, nullptr, ctx.get()));
  return p;
}

// The numbers of an RSA key with factors p and q, p prime or not.
struct numbers {
  big_number n, e, d, p, q, dp, dq, qinv;
};

numbers numbers_of(big_number p, big_number q) {
  const context ctx(BN_CTX_new());
  numbers k{number(), number(), number(), std::move(p), std::move(q), number(), number(), number()};
  const big_number p1 = number(), q1 = number(), phi = number(), g = number(), lambda = number();
  must(BN_set_word(k.e.get(), RSA_F4));
  must(BN_mul(k.n.get(), k.p.get(), k.q.get(), ctx.get()));
  must(BN_sub(p1.get(), k.p.get(), BN_value_one()));
  must(BN_sub(q1.get(), k.q.get(), BN_value_one()));
  must(BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()));
  must(BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()));
  must(BN_div(lambda.get(), nullptr, phi.get(), g.get(), ctx.get()));
  if (BN_mod_inverse(k.d.get(), k.e.get(), lambda.get(), ctx.get()) == nullptr)
    throw common::Error("e has no inverse");
  must(BN_mod(k.dp.get(), k.d.get(), p1.get(), ctx.get()));
  must(BN_mod(k.dq.get(), k.d.get(), q1.get(), ctx.get()));
  if (BN_mod_inverse(k.qinv.get(), k.q.get(), k.p.get(), ctx.get()) == nullptr)
    throw common::Error("q has no inverse");
  return k;
}

using named_number = std::pair<const char*, const BIGNUM*>;

// The key of the `selection` (EVP_PKEY_KEYPAIR, EVP_PKEY_PUBLIC_KEY) with
// these numbers.
rsa_helper::pkey_ptr key_of(std::span<const named_number> named, int selection) {
  using builder = openssl_handle::ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
  using param_array = openssl_handle::ptr<OSSL_PARAM, OSSL_PARAM_free>;
  using key_context = openssl_handle::ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
  const builder build(OSSL_PARAM_BLD_new());
  for (const auto& [name, value] : named) must(OSSL_PARAM_BLD_push_BN(build.get(), name, value));
  const param_array params(OSSL_PARAM_BLD_to_param(build.get()));
  const key_context ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1)
    throw common::Error("cannot make a test key from its numbers");
  return rsa_helper::pkey_ptr(raw);
}

rsa_helper::key_pair pair_of(const numbers& k) {
  const named_number named[] = {{OSSL_PKEY_PARAM_RSA_N, k.n.get()},
                                {OSSL_PKEY_PARAM_RSA_E, k.e.get()},
                                {OSSL_PKEY_PARAM_RSA_D, k.d.get()},
                                {OSSL_PKEY_PARAM_RSA_FACTOR1, k.p.get()},
                                {OSSL_PKEY_PARAM_RSA_FACTOR2, k.q.get()},
                                {OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp.get()},
                                {OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq.get()},
                                {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv.get()}};
  rsa_helper::key private_key{key_of(named, EVP_PKEY_KEYPAIR), true};
  rsa_helper::key public_key = rsa_helper::public_half(private_key);
  return {std::move(private_key), std::move(public_key)};
}

// Whether p - 1 is prime to e = 65537, as each factor of a key pair's
// modulus must be.
bool fits_e(const BIGNUM* p, const context& ctx) {
  const big_number p1 = number(), e = number(), g = number();
  must(BN_sub(p1.get(), p, BN_value_one()));
  must(BN_set_word(e.get(), RSA_F4));
  must(BN_gcd(g.get(), p1.get(), e.get(), ctx.get()));
  return BN_is_one(g.get()) == 1;
}

big_number factor(int bits, bool composite, const context& ctx) {
  for (;;) {
    big_number p = composite ? number() : prime(bits, ctx);
    if (composite)
      must(BN_mul(p.get(), prime(bits / 2, ctx).get(), prime(bits / 2, ctx).get(), ctx.get()));
    if (fits_e(p.get(), ctx) && BN_num_bits(p.get()) == bits) return p;
  }
}

// The numbers of a 2048-bit modulus of two 1024-bit factors, the first
// composite if asked: the product of two 1024-bit numbers has 2047 bits
// about as often as 2048, and a 2047-bit key is refused for its size before
// any check of its factors.
numbers numbers_of_2048(bool composite_first, const context& ctx) {
  for (;;) {
    numbers k = numbers_of(factor(1024, composite_first, ctx), factor(1024, false, ctx));
    if (BN_num_bits(k.n.get()) == 2048) return k;
  }
}

// Keys handed in by the file VELLAMESH_TEST_KEYS names, as write_keys
// writes it: a line for each key, its name and its two factors in hex.
// Under emulation, making the keys takes a large share of a test
// process's time, and a run split across processes would make them in
// each; keys made once natively come in instead, so their every byte also
// crosses from one machine to the other.
using handed_in = std::map<std::string, std::pair<std::string, std::string>>;

const handed_in* keys_handed_in() {
  static const std::optional<handed_in> keys = []() -> std::optional<handed_in> {
    const char* file = std::getenv("VELLAMESH_TEST_KEYS");
    if (file == nullptr || *file == '\0') return std::nullopt;
    std::ifstream in(file);
    if (!in) throw common::Error(std::string("cannot read the test keys in ") + file);
    handed_in read;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, p, q;
      if (fields >> name >> p >> q) read[name] = {p, q};
    }
    return read;
  }();
  return keys ? &*keys : nullptr;
}

big_number from_hex(const std::string& hex) {
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, hex.c_str()) != static_cast<int>(hex.size()))
    throw common::Error("a test key's factor is not hex");
  return big_number(raw);
}

// The named key's numbers from the file handed in, if one is.
std::optional<numbers> handed_in_numbers(const std::string& name) {
  const handed_in* keys = keys_handed_in();
  if (keys == nullptr) return std::nullopt;
  const auto found = keys->find(name);
  if (found == keys->end()) throw common::Error("the test keys handed in lack " + name);
  return numbers_of(from_hex(found->second.first), from_hex(found->second.second));
}

// The key pair called `name`: handed in, or made by `make`.
template <class Make>
rsa_helper::key_pair named_pair(const std::string& name, Make make) {
  if (std::optional<numbers> k = handed_in_numbers(name)) return pair_of(*k);
  return make();
}

// OPENSSL_free is a macro, which a deleter cannot name.
void free_text(char* text) { OPENSSL_free(text); }

std::string factor_hex(const rsa_helper::key& key, const char* factor) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.pkey.get(), factor, &raw) != 1)
    throw common::Error("cannot read a test key's factor");
  const big_number n(raw);
  using hex_text = openssl_handle::ptr<char, free_text>;
  const hex_text hex(BN_bn2hex(n.get()));
  if (!hex) throw common::Error("cannot write a test key's factor");
  return hex.get();
}

}  // namespace

rsa_helper::key public_key_of_modulus(std::string_view bytes) {
  const big_number n(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), nullptr));
  const big_number e = number();
  if (!n) throw common::Error("cannot make a test number");
  must(BN_set_word(e.get(), RSA_F4));
  const named_number named[] = {{OSSL_PKEY_PARAM_RSA_N, n.get()}, {OSSL_PKEY_PARAM_RSA_E, e.get()}};
  return {key_of(named, EVP_PKEY_PUBLIC_KEY), false};
}

const rsa_helper::key_pair& rsa512() {
  static const rsa_helper::key_pair pair = named_pair("rsa512", [] { return make_pair(512); });
  return pair;
}

const rsa_helper::key_pair& rsa1024() {
  static const rsa_helper::key_pair pair = named_pair("rsa1024", [] { return make_pair(1024); });
  return pair;
}

const rsa_helper::key_pair& composite_prime2048() {
  static const rsa_helper::key_pair pair = named_pair("composite_prime2048", [] {
    const context ctx(BN_CTX_new());
    return pair_of(numbers_of_2048(true, ctx));
  });
  return pair;
}

const rsa_helper::key_pair& wrong_crt2048() {
  static const rsa_helper::key_pair pair = [] {
    std::optional<numbers> k = handed_in_numbers("wrong_crt2048");
    if (!k) k = numbers_of_2048(false, context(BN_CTX_new()));
    must(BN_add_word(k->dp.get(), 1));
    return pair_of(*k);
  }();
  return pair;
}

const rsa_helper::key_pair& rsa4096() {
  static const rsa_helper::key_pair pair = named_pair("rsa4096", [] { return make_pair(4096); });
  return pair;
}

const rsa_helper::key_pair& rsa2048() {
  static const rsa_helper::key_pair pair = named_pair("rsa2048", [] { return make_pair(2048); });
  return pair;
}

const rsa_helper::key_pair& other2048() {
  static const rsa_helper::key_pair pair = named_pair("other2048", [] { return make_pair(2048); });
  return pair;
}

void write_keys(const std::filesystem::path& file) {
  const std::pair<const char*, const rsa_helper::key_pair&> pairs[] = {
      {"rsa4096", rsa4096()},
      {"rsa2048", rsa2048()},
      {"other2048", other2048()},
      {"rsa512", rsa512()},
      {"rsa1024", rsa1024()},
      {"composite_prime2048", composite_prime2048()},
      {"wrong_crt2048", wrong_crt2048()}};
  std::string text;
  for (const auto& [name, pair] : pairs)
    text += std::string(name) + " " + factor_hex(pair.private_key, OSSL_PKEY_PARAM_RSA_FACTOR1) +
            " " + factor_hex(pair.private_key, OSSL_PKEY_PARAM_RSA_FACTOR2) + "\n";
  // Private numbers, if only of test keys.
  durable_file::write(file, text, durable_file::kOwnerOnly);
}

std::string secret_hex(const rsa_helper::key_pair& pair) {
  const auto hex = rsa_helper::private_key_hex(pair.private_key);
  return std::string(hex.begin(), hex.end());
}

}  // namespace vellamesh::test_keys
