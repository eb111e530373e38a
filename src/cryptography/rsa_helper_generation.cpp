// Key generation. The 4096-bit prime search is the one wait an operator
// sees, and its length varies widely from one run to the next, so on a
// machine with several processors several complete, independent OpenSSL
// generations race and the first to finish is kept. Every candidate is a
// whole key from OpenSSL's own generator; the first to finish is no easier
// to factor than any other.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "cryptography/openssl_error.h"
#include "cryptography/rsa_helper_internal.h"

namespace vellamesh::rsa_helper {
namespace {

constexpr unsigned kPublicExponent = 65537;
constexpr int kMinKeyBits = 1024;
constexpr int kMaxKeyBits = OPENSSL_RSA_MAX_MODULUS_BITS;
constexpr unsigned kMaxGenerations = 8;

using openssl_error::fail;

// A context for one generation of a `keysize`-bit key with exponent 65537.
// The key's randomness comes from OpenSSL's default generator, which keeps
// a DRBG per thread (seeded from a shared, locked primary DRBG), so
// generations in several threads draw from it safely.
pkey_ctx_ptr generation_context(int keysize) {
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) fail("cannot set up RSA key generation");
  bignum_ptr exponent(BN_new());
  if (!exponent || BN_set_word(exponent.get(), kPublicExponent) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), keysize) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
    fail("cannot set RSA key generation parameters");
  return ctx;
}

pkey_ptr generate_one(int keysize) {
  pkey_ctx_ptr ctx = generation_context(keysize);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) fail("RSA key generation failed");
  return pkey_ptr(raw);
}

// The state the racing generations share: whether one has finished.
struct key_race {
  std::atomic<bool> decided{false};
};

// One generation's outcome: its key when it finished first, or why it
// failed when it failed of itself (not because another finished first).
struct race_entrant {
  pkey_ptr key;
  std::string failure;
};

// OpenSSL calls this all through a generation (for every prime candidate
// and test round); returning 0 abandons the generation, and OpenSSL then
// frees its numbers, clearing the secret ones.
int keep_generating(EVP_PKEY_CTX* ctx) {
  const auto* race = static_cast<const key_race*>(EVP_PKEY_CTX_get_app_data(ctx));
  return race->decided.load(std::memory_order_relaxed) ? 0 : 1;
}

void run_entrant(int keysize, key_race& race, race_entrant& entrant) noexcept {
  try {
    pkey_ctx_ptr ctx = generation_context(keysize);
    EVP_PKEY_CTX_set_app_data(ctx.get(), &race);
    EVP_PKEY_CTX_set_cb(ctx.get(), keep_generating);
    EVP_PKEY* raw = nullptr;
    const bool made = EVP_PKEY_generate(ctx.get(), &raw) == 1;
    pkey_ptr key(raw);  // a key made after another won is freed, and cleared, here
    if (made && !race.decided.exchange(true)) entrant.key = std::move(key);
    if (!made && !race.decided.load())
      entrant.failure = "RSA key generation failed" + openssl_error::reason();
  } catch (const std::exception& e) {
    entrant.failure = e.what();
  } catch (...) {
    entrant.failure = "RSA key generation failed";
  }
  // The error queue is the thread's own; an abandoned generation leaves its
  // error there.
  ERR_clear_error();
}

// Runs `count` generations, one in the calling thread and the others in
// threads of their own, which have all ended when this returns.
pkey_ptr race_generations(int keysize, unsigned count) {
  key_race race;
  std::vector<race_entrant> entrants(count);
  {
    std::vector<std::jthread> racers;
    racers.reserve(count - 1);
    try {
      for (unsigned i = 1; i < count; ++i)
        racers.emplace_back(run_entrant, keysize, std::ref(race), std::ref(entrants[i]));
    } catch (const std::exception&) {
      // A thread the system refuses is one generation fewer in the race.
    }
    run_entrant(keysize, race, entrants[0]);
  }
  for (race_entrant& entrant : entrants)
    if (entrant.key) return std::move(entrant.key);
  const auto failed = std::find_if(entrants.begin(), entrants.end(),
                                   [](const race_entrant& e) { return !e.failure.empty(); });
  throw common::Error(failed != entrants.end() ? failed->failure : "RSA key generation failed");
}

// The processors the calling thread may run on, from its affinity mask; the
// mask is read in growing sizes for machines with more than CPU_SETSIZE.
unsigned usable_processors() {
  for (std::size_t sets = 1; sets <= 64; sets *= 2) {
    std::vector<cpu_set_t> mask(sets);
    const std::size_t size = sets * sizeof(cpu_set_t);
    if (::sched_getaffinity(0, size, mask.data()) == 0)
      return static_cast<unsigned>(std::max(CPU_COUNT_S(size, mask.data()), 1));
    if (errno != EINVAL) break;
  }
  return 1;
}

}  // namespace

unsigned key_generations() { return std::min(usable_processors(), kMaxGenerations); }

key_pair generate_rsa_keypair(int keysize) {
  if (keysize < kMinKeyBits || keysize > kMaxKeyBits)
    throw common::Error("RSA key size must be " + std::to_string(kMinKeyBits) + " to " +
                        std::to_string(kMaxKeyBits) + " bits, got " + std::to_string(keysize));
  console::print("Generating RSA Key pair, please wait...");
  const unsigned generations = key_generations();
  key private_key{generations > 1 ? race_generations(keysize, generations) : generate_one(keysize),
                  true};
  key public_key = public_half(private_key);
  return key_pair{std::move(private_key), std::move(public_key)};
}

}  // namespace vellamesh::rsa_helper
