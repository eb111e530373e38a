// Costs of the node's cryptography: signing and verifying address digests
// under the node's 4096-bit key (compare `openssl speed rsa4096`, which
// reuses one key object), AES-CTR (compare `openssl speed -evp
// aes-256-ctr`), private-key parsing, the check of a key taken in, the
// search of a registration's key file for private key material, and key
// generation.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <iostream>
#include <string>
#include <string_view>

#include "vellamesh/cryptography/encryption.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "setup/key_text.h"
#include "support.h"

using namespace vellamesh;

namespace {

// One key for the digest benchmarks, made before any timing; its console
// line is kept out of the report.
const rsa_helper::key_pair& node_key() {
  static const rsa_helper::key_pair pair = [] {
    const bench_support::quiet_console quiet;
    return rsa_helper::generate_rsa_keypair(4096);
  }();
  return pair;
}

// The address text of a 4096-bit node, as a placement signs it.
const common::Bytes kAddress =
    rsa_helper::_make_address_string("10.0.0.7", "17001", std::string(1100, 'a'));

void BM_CreateDigest4096(benchmark::State& state) {
  const rsa_helper::key& key = node_key().private_key;
  for (auto _ : state) benchmark::DoNotOptimize(rsa_helper::create_digest(kAddress, key));
}
BENCHMARK(BM_CreateDigest4096)->Unit(benchmark::kMicrosecond);

void BM_VerifyDigest4096(benchmark::State& state) {
  const rsa_helper::key_pair& pair = node_key();
  const common::Bytes digest = rsa_helper::create_digest(kAddress, pair.private_key);
  for (auto _ : state)
    benchmark::DoNotOptimize(rsa_helper::verify_digest(kAddress, pair.public_key, digest));
}
BENCHMARK(BM_VerifyDigest4096)->Unit(benchmark::kMicrosecond);

// An encryption under the node's 4096-bit public key (OAEP), of a
// message of an AES key's and IV's size.
void BM_PublicEncrypt4096(benchmark::State& state) {
  const rsa_helper::key& key = node_key().public_key;
  const common::Bytes message(48, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(rsa_helper::pub_encrypt(key, message));
}
BENCHMARK(BM_PublicEncrypt4096)->Unit(benchmark::kMicrosecond);

// A placement parses the node's private key afresh, so its signature also
// pays for the key's first-use setup (blinding, Montgomery forms) that a
// reused key object spreads over many signatures.
void BM_ParsePrivateKey4096(benchmark::State& state) {
  const common::SecretString key_hex = rsa_helper::private_key_hex(node_key().private_key);
  for (auto _ : state) benchmark::DoNotOptimize(rsa_helper::parse_private_key_hex(key_hex));
}
BENCHMARK(BM_ParsePrivateKey4096)->Unit(benchmark::kMicrosecond);

void BM_SignWithFreshKey4096(benchmark::State& state) {
  const common::SecretString key_hex = rsa_helper::private_key_hex(node_key().private_key);
  for (auto _ : state) {
    const rsa_helper::key key = rsa_helper::parse_private_key_hex(key_hex);
    benchmark::DoNotOptimize(rsa_helper::create_digest(kAddress, key));
  }
}
BENCHMARK(BM_SignWithFreshKey4096)->Unit(benchmark::kMicrosecond);

// Paid once by each run of the tool that loads the node's key, and by a
// restore: OpenSSL's tests of both primes.
void BM_CheckUsable4096(benchmark::State& state) {
  const rsa_helper::key& key = node_key().private_key;
  for (auto _ : state) rsa_helper::check_usable(key);
}
BENCHMARK(BM_CheckUsable4096)->Unit(benchmark::kMillisecond);

// A registration's search of its key file: a peer's public_key file, and
// a file of the small-file limit (1 MiB) of "30" pairs, which reads as a
// SEQUENCE tag at every offset of its hex.
void search_file(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(key_text::holds_private_key_material(text));
}

void BM_PrivateKeySearchPublicKey(benchmark::State& state) {
  search_file(state, rsa_helper::public_key_hex(node_key().public_key));
}
BENCHMARK(BM_PrivateKeySearchPublicKey)->Unit(benchmark::kMicrosecond);

// `piece` over and over, to the small-file limit.
std::string file_of(std::string_view piece) {
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += piece;
  return text;
}

void BM_PrivateKeySearchWorstMiB(benchmark::State& state) { search_file(state, file_of("30")); }
BENCHMARK(BM_PrivateKeySearchWorstMiB)->Unit(benchmark::kMillisecond);

// The same tags on lines of two widths in turn, each line left out in
// turn as far as the bound; as base64 ("MzAz" is the base64 of "303"),
// which is read again; and as a zlib stream, unpacked and read again.
void BM_PrivateKeySearchWorstLinesMiB(benchmark::State& state) {
  search_file(state, file_of("30\n3030\n"));
}
BENCHMARK(BM_PrivateKeySearchWorstLinesMiB)->Unit(benchmark::kMillisecond);

void BM_PrivateKeySearchWorstBase64MiB(benchmark::State& state) {
  search_file(state, file_of("MzAz"));
}
BENCHMARK(BM_PrivateKeySearchWorstBase64MiB)->Unit(benchmark::kMillisecond);

void BM_PrivateKeySearchWorstStreamMiB(benchmark::State& state) {
  const std::string tags = file_of("30");
  std::string packed(compressBound(tags.size()), '\0');
  uLongf size = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(tags.data()), tags.size());
  packed.resize(size);
  search_file(state, packed);
}
BENCHMARK(BM_PrivateKeySearchWorstStreamMiB)->Unit(benchmark::kMillisecond);

// Encryption with a helper made from an item's key and IV; decryption is
// the same transformation.
void BM_CipherEncrypt(benchmark::State& state) {
  const CipherHelper cipher;
  const common::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt(plaintext));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CipherEncrypt)->Arg(64)->Arg(1 << 20);

void BM_GenerateKeyPair4096(benchmark::State& state) {
  const bench_support::quiet_console quiet;
  for (auto _ : state) benchmark::DoNotOptimize(rsa_helper::generate_rsa_keypair(4096));
}
BENCHMARK(BM_GenerateKeyPair4096)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
