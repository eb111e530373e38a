// The consistency of a decoded private key. A well-formed RSAPrivateKey
// whose numbers do not belong together (a damaged digit, say) would sign
// and decrypt wrongly. Two-prime keys, the only kind this system makes, are
// checked here by the relations between their numbers, which cost
// microseconds; OpenSSL's pairwise check also tests p and q for primality,
// about 180 ms for a 4096-bit key, and a placement parses the node's key on
// every call. Keys of more primes are refused; a key whose numbers do not
// export gets OpenSSL's check. Whether a node can use a key, the primes
// tested, is checked where a key is taken in.
#include <optional>
#include <string>

#include <openssl/evp.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include "vellamesh/common/error.h"
#include "cryptography/openssl_error.h"
#include "cryptography/rsa_helper_internal.h"

namespace vellamesh::rsa_helper {
namespace {

using bn_ctx_ptr = openssl_handle::ptr<BN_CTX, BN_CTX_free>;

// Fewer bits than this are broken soon enough that peers, and this
// system's own key generation, have no use for them.
constexpr int kFewestUsableBits = 2048;

using openssl_error::fail;

// Wipes the numbers of an exported key before freeing them.
void clear_free_params(OSSL_PARAM* params) noexcept {
  if (params == nullptr) return;
  for (OSSL_PARAM* p = params; p->key != nullptr; ++p) OPENSSL_cleanse(p->data, p->data_size);
  OSSL_PARAM_free(params);
}

using params_ptr = openssl_handle::ptr<OSSL_PARAM, clear_free_params>;

// Every number of the key, exported at once (one export costs about what
// looking up one number does); null when the key does not export.
params_ptr exported_numbers(const EVP_PKEY* pkey) {
  OSSL_PARAM* raw = nullptr;
  if (EVP_PKEY_todata(pkey, EVP_PKEY_KEYPAIR, &raw) != 1) ERR_clear_error();
  return params_ptr(raw);
}

// The named number of an exported key, or null when the key has none.
bignum_ptr key_number(const OSSL_PARAM* numbers, const char* name) {
  const OSSL_PARAM* param = OSSL_PARAM_locate_const(numbers, name);
  BIGNUM* raw = nullptr;
  if (param == nullptr || OSSL_PARAM_get_BN(param, &raw) != 1) return nullptr;
  return bignum_ptr(raw);
}

// The numbers of a two-prime key with all its CRT numbers.
struct two_prime_key {
  bignum_ptr n, e, d, p, q, dp, dq, qinv;
};

bool has_more_than_two_primes(const OSSL_PARAM* numbers) {
  return OSSL_PARAM_locate_const(numbers, OSSL_PKEY_PARAM_RSA_FACTOR3) != nullptr;
}

std::optional<two_prime_key> two_prime_numbers(const OSSL_PARAM* numbers) {
  two_prime_key k{key_number(numbers, OSSL_PKEY_PARAM_RSA_N),
                  key_number(numbers, OSSL_PKEY_PARAM_RSA_E),
                  key_number(numbers, OSSL_PKEY_PARAM_RSA_D),
                  key_number(numbers, OSSL_PKEY_PARAM_RSA_FACTOR1),
                  key_number(numbers, OSSL_PKEY_PARAM_RSA_FACTOR2),
                  key_number(numbers, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                  key_number(numbers, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                  key_number(numbers, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
  if (!k.n || !k.e || !k.d || !k.p || !k.q || !k.dp || !k.dq || !k.qinv) return std::nullopt;
  return k;
}

void holds(int rc) {
  if (rc != 1) fail("cannot check RSA key numbers");
}

bignum_ptr new_number() {
  bignum_ptr n(BN_new());
  if (!n) fail("cannot check RSA key numbers");
  return n;
}

// Whether the numbers belong together: n = p q, e odd and above 1,
// e d = 1 modulo p - 1 and modulo q - 1 (so modulo their lcm),
// dp = d mod (p - 1), dq = d mod (q - 1) and q qinv = 1 modulo p.
bool numbers_fit(const two_prime_key& k) {
  const bn_ctx_ptr ctx(BN_CTX_new());
  if (!ctx) fail("cannot check RSA key numbers");
  const bignum_ptr t = new_number(), p1 = new_number(), q1 = new_number(), ed = new_number();
  if (BN_is_one(k.e.get()) || !BN_is_odd(k.e.get()) || BN_cmp(k.p.get(), BN_value_one()) <= 0 ||
      BN_cmp(k.q.get(), BN_value_one()) <= 0)
    return false;
  holds(BN_mul(t.get(), k.p.get(), k.q.get(), ctx.get()));
  if (BN_cmp(t.get(), k.n.get()) != 0) return false;
  holds(BN_sub(p1.get(), k.p.get(), BN_value_one()));
  holds(BN_sub(q1.get(), k.q.get(), BN_value_one()));
  holds(BN_mul(ed.get(), k.e.get(), k.d.get(), ctx.get()));
  holds(BN_mod(t.get(), ed.get(), p1.get(), ctx.get()));
  if (!BN_is_one(t.get())) return false;
  holds(BN_mod(t.get(), ed.get(), q1.get(), ctx.get()));
  if (!BN_is_one(t.get())) return false;
  holds(BN_mod(t.get(), k.d.get(), p1.get(), ctx.get()));
  if (BN_cmp(t.get(), k.dp.get()) != 0) return false;
  holds(BN_mod(t.get(), k.d.get(), q1.get(), ctx.get()));
  if (BN_cmp(t.get(), k.dq.get()) != 0) return false;
  holds(BN_mod_mul(t.get(), k.q.get(), k.qinv.get(), k.p.get(), ctx.get()));
  return BN_is_one(t.get()) == 1;
}

pkey_ctx_ptr check_context(const EVP_PKEY* pkey) {
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(pkey), nullptr));
  if (!ctx) fail("cannot create an RSA check context");
  return ctx;
}

bool pairwise_check_passes(const EVP_PKEY* pkey) {
  const pkey_ctx_ptr ctx = check_context(pkey);
  const bool passes = EVP_PKEY_pairwise_check(ctx.get()) == 1;
  ERR_clear_error();
  return passes;
}

bool private_check_passes(const EVP_PKEY* pkey) {
  const pkey_ctx_ptr ctx = check_context(pkey);
  const bool passes = EVP_PKEY_private_check(ctx.get()) == 1;
  ERR_clear_error();
  return passes;
}

}  // namespace

void require_consistent(const EVP_PKEY* pkey, const std::string& what) {
  const params_ptr exported = exported_numbers(pkey);
  // This system makes and signs with two-prime keys alone; a key of more
  // primes is foreign to it, however consistent.
  if (exported && has_more_than_two_primes(exported.get()))
    throw common::Error("cannot parse " + what + ": a key of more than two primes",
                        common::ErrorCode::bad_key);
  const std::optional<two_prime_key> numbers =
      exported ? two_prime_numbers(exported.get()) : std::nullopt;
  if (numbers ? numbers_fit(*numbers) : pairwise_check_passes(pkey)) return;
  throw common::Error("cannot parse " + what + ": its numbers do not form an RSA key pair",
                      common::ErrorCode::bad_key);
}

namespace {

void require_enough_bits(const rsa_helper::key& key) {
  const int bits = EVP_PKEY_get_bits(key.pkey.get());
  if (bits < kFewestUsableBits)
    throw common::Error("a key of " + std::to_string(bits) +
                            " bits, which no node can use: a node's key has at least " +
                            std::to_string(kFewestUsableBits),
                        common::ErrorCode::bad_key);
}

[[noreturn]] void fail_key_check() {
  throw common::Error(
      "a key that fails the RSA key check (a factor that is not prime, or numbers that are not "
      "those of its factors): peers would refuse everything it signs",
      common::ErrorCode::bad_key);
}

}  // namespace

void check_usable(const rsa_helper::key& key) {
  require_private(key, "check an RSA key");
  require_enough_bits(key);
  if (!private_check_passes(key.pkey.get()) || !pairwise_check_passes(key.pkey.get()))
    fail_key_check();
}

void check_signs(const rsa_helper::key& key) {
  require_private(key, "check an RSA key");
  require_enough_bits(key);
  // The engine checks a CRT result and quietly signs without CRT when it is
  // wrong, so wrong CRT numbers are found by the numbers themselves.
  const params_ptr exported = exported_numbers(key.pkey.get());
  const std::optional<two_prime_key> numbers =
      exported ? two_prime_numbers(exported.get()) : std::nullopt;
  if (!numbers || !numbers_fit(*numbers)) fail_key_check();
  // Signed as an address record is: with a factor that is not prime the
  // private exponent is not the public one's inverse, and the signature
  // comes out wrong.
  static constexpr std::string_view kProbe = "vellamesh key check";
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(kProbe.data()),
                                              kProbe.size());
  const common::Bytes signature = create_digest(message, key);
  if (!verify_digest(message, public_half(key), signature)) fail_key_check();
}

}  // namespace vellamesh::rsa_helper
