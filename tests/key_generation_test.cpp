// Key generation races several OpenSSL generations on a machine with
// several processors: the key a first run makes is still a valid 4096-bit
// key with exponent 65537, stored and written alike, whether the run may use
// every processor or one; and no thread outlives the generation.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "cryptography/rsa_helper_internal.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

using test_support::read_file;
using test_support::run_outcome;
using test_support::temp_node;

// Pins the calling thread, and so the processes it starts, to the first
// processor it may run on, until it goes.
class one_processor_pin {
 public:
  one_processor_pin() {
    CPU_ZERO(&saved_);
    EXPECT_EQ(::sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    std::size_t cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved_)) ++cpu;
    CPU_SET(cpu, &one);
    EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~one_processor_pin() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  one_processor_pin(const one_processor_pin&) = delete;
  one_processor_pin& operator=(const one_processor_pin&) = delete;

 private:
  cpu_set_t saved_;
};

std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A joined thread may stay listed for a moment after its join returns, until
// the kernel has released it, however long a loaded machine takes; a thread
// that was left running never goes, and only that meets the deadline.
std::size_t thread_count_settling_to(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kProcessDeadline;
  std::size_t count = thread_count();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = thread_count();
  }
  return count;
}

unsigned long public_exponent(const rsa_helper::key& key) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_E, &raw), 1);
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> e(raw, &BN_free);
  return BN_get_word(e.get());
}

TEST(KeyGenerationTest, RacesOneGenerationPerUsableProcessorUpToEight) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(rsa_helper::key_generations(), std::min(CPU_COUNT(&mask), 8));
  const one_processor_pin pinned;
  EXPECT_EQ(rsa_helper::key_generations(), 1u);
}

TEST(KeyGenerationTest, LeavesNoThreadBehind) {
  const std::size_t before = thread_count();
  std::optional<rsa_helper::key_pair> pair;
  test_support::capture_stdout([&] { pair = rsa_helper::generate_rsa_keypair(2048); });
  EXPECT_EQ(thread_count_settling_to(before), before);
  EXPECT_EQ(EVP_PKEY_get_bits(pair->private_key.pkey.get()), 2048);
  EXPECT_EQ(public_exponent(pair->public_key), 65537u);
}

struct first_run_case {
  const char* name;
  bool one_processor;
};

class FirstRunKeyTest : public testing::TestWithParam<first_run_case> {};

run_outcome first_run(const temp_node& node, bool one_processor) {
  std::optional<one_processor_pin> pinned;
  if (one_processor) pinned.emplace();
  return test_support::run_vellamesh(node);
}

TEST_P(FirstRunKeyTest, MakesOneValidKeyStoredAndWrittenAlike) {
  temp_node node;
  const run_outcome run = first_run(node, GetParam().one_processor);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto rows = database_connection::query_all("SELECT privkey, pubkey FROM rsa");
  ASSERT_EQ(rows.size(), 1u);
  const std::string privkey = std::get<std::string>(rows[0][0]);
  const std::string pubkey = std::get<std::string>(rows[0][1]);
  EXPECT_EQ(read_file(node.work_dir() / "secret_key"), privkey);
  EXPECT_EQ(read_file(node.work_dir() / "public_key"), pubkey);

  const rsa_helper::key key = rsa_helper::parse_private_key_hex(privkey);
  EXPECT_EQ(rsa_helper::public_key_hex(key), pubkey);
  EXPECT_EQ(EVP_PKEY_get_bits(key.pkey.get()), 4096);
  EXPECT_EQ(public_exponent(key), 65537u);
  // OpenSSL's full check: primality of both primes and every relation.
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr), &EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_check(ctx.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Processors, FirstRunKeyTest,
                         testing::Values(first_run_case{"AnyProcessor", false},
                                         first_run_case{"OneProcessor", true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
