// Costs of the node's cryptography: signing and verifying address digests
// under the node's 4096-bit key, AES-CTR, and key generation.
#include <benchmark/benchmark.h>

#include <iostream>

#include "cryptography/encryption.h"
#include "cryptography/rsa_helper.h"

namespace {

// One key for the digest benchmarks, made before any timing; its console
// line goes to standard error so the report stays readable.
const rsa_helper::KeyPair& node_key() {
  static const rsa_helper::KeyPair pair = [] {
    std::streambuf* out = std::cout.rdbuf(std::cerr.rdbuf());
    rsa_helper::KeyPair made = rsa_helper::generate_rsa_keypair(4096);
    std::cout.rdbuf(out);
    return made;
  }();
  return pair;
}

const common::Bytes kAddress =
    rsa_helper::_make_address_string("10.0.0.7", "17001", std::string(1100, 'a'));

void BM_CreateDigest4096(benchmark::State& state) {
  const rsa_helper::Key& key = node_key().private_key;
  for (auto _ : state) benchmark::DoNotOptimize(rsa_helper::create_digest(kAddress, key));
}
BENCHMARK(BM_CreateDigest4096)->Unit(benchmark::kMicrosecond);

void BM_VerifyDigest4096(benchmark::State& state) {
  const rsa_helper::KeyPair& pair = node_key();
  const common::Bytes digest = rsa_helper::create_digest(kAddress, pair.private_key);
  for (auto _ : state)
    benchmark::DoNotOptimize(rsa_helper::verify_digest(kAddress, pair.public_key, digest));
}
BENCHMARK(BM_VerifyDigest4096)->Unit(benchmark::kMicrosecond);

void BM_CipherEncrypt(benchmark::State& state) {
  const CipherHelper cipher;
  const common::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt(plaintext));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CipherEncrypt)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);

void BM_GenerateKeyPair4096(benchmark::State& state) {
  std::streambuf* out = std::cout.rdbuf(std::cerr.rdbuf());
  for (auto _ : state) benchmark::DoNotOptimize(rsa_helper::generate_rsa_keypair(4096));
  std::cout.rdbuf(out);
}
BENCHMARK(BM_GenerateKeyPair4096)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
