#include "vellamesh/cryptography/rsa_helper.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "common/small_file.h"
#include "support/files.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using common::Bytes;
using namespace rsa_helper;

constexpr char kWarning[] =
    "Warning: create_digest was called with non-bytes variable: auto encodes it to bytes\n";

using bignum_ptr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

bignum_ptr bn_param(const rsa_helper::key& key, const char* name) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.pkey.get(), name, &raw), 1) << name;
  return bignum_ptr(raw, &BN_free);
}

bignum_ptr bn_from_hex(const std::string& digits) {
  BIGNUM* raw = nullptr;
  EXPECT_GT(BN_hex2bn(&raw, digits.c_str()), 0) << digits;
  return bignum_ptr(raw, &BN_free);
}

std::string bn_to_hex(const BIGNUM* bn) {
  char* raw = BN_bn2hex(bn);
  std::string text(raw);
  OPENSSL_free(raw);
  return text;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes digest_from(const std::string& text) { return common::to_bytes(text); }

std::string text_of(const Bytes& bytes) { return common::to_string(bytes); }

// ---- Key generation and key hex ----

TEST(RsaKeyTest, GenerationPrintsItsLineAndMakesAMatchingPair) {
  std::optional<key_pair> pair;
  const std::string out = test_support::capture_stdout([&] { pair = generate_rsa_keypair(1024); });
  EXPECT_EQ(out, "Generating RSA Key pair, please wait...\n");
  EXPECT_TRUE(pair->private_key.is_private);
  EXPECT_FALSE(pair->public_key.is_private);
  EXPECT_EQ(EVP_PKEY_get_bits(pair->private_key.pkey.get()), 1024);
  EXPECT_EQ(BN_get_word(bn_param(pair->public_key, OSSL_PKEY_PARAM_RSA_E).get()), 65537u);
  EXPECT_EQ(pair->public_key, public_half(pair->private_key));
  EXPECT_EQ(public_key_hex(pair->private_key), public_key_hex(pair->public_key));
  EXPECT_FALSE(pair->private_key == pair->public_key);
  EXPECT_THROW(generate_rsa_keypair(512), common::Error);
}

TEST(RsaKeyTest, Key4096HexForms) {
  const key_pair& pair = test_keys::rsa4096();
  const std::string pub = public_key_hex(pair.public_key);
  EXPECT_EQ(key_der(pair.public_key).size(), 550u);
  ASSERT_EQ(pub.size(), 1100u);
  EXPECT_EQ(pub.find_first_not_of("0123456789abcdef"), std::string::npos);
  // SubjectPublicKeyInfo { rsaEncryption, NULL } wrapping RSAPublicKey
  // { 4096-bit modulus, 65537 }: the same framing for every such key.
  EXPECT_EQ(pub.substr(0, 66),
            "30820222300d06092a864886f70d01010105000382020f003082020a0282020100");
  EXPECT_EQ(pub.substr(pub.size() - 10), "0203010001");
  EXPECT_EQ(BN_get_word(bn_param(pair.public_key, OSSL_PKEY_PARAM_RSA_E).get()), 65537u);

  const common::SecretString prv = private_key_hex(pair.private_key);
  EXPECT_EQ(prv.find_first_not_of("0123456789abcdef"), std::string::npos);
  // RSAPrivateKey: SEQUENCE with a two-byte length, then version 0 and the
  // same modulus as the public key.
  const std::string_view prv_text(prv);
  EXPECT_EQ(prv_text.substr(0, 4), "3082");
  EXPECT_EQ(prv_text.substr(8, 6), "020100");
  EXPECT_EQ(prv_text.substr(14, 1034), pub.substr(56, 1034));
}

TEST(RsaKeyTest, HexRoundTripsThroughParsing) {
  const key_pair& pair = test_keys::rsa2048();
  const common::SecretString prv = private_key_hex(pair.private_key);
  const std::string pub = public_key_hex(pair.public_key);

  const key parsed_private = parse_private_key_hex(prv);
  const key parsed_public = parse_public_key_hex(pub);
  EXPECT_TRUE(parsed_private.is_private);
  EXPECT_FALSE(parsed_public.is_private);
  EXPECT_EQ(private_key_hex(parsed_private), prv);
  EXPECT_EQ(public_key_hex(parsed_public), pub);
  EXPECT_EQ(parsed_private, pair.private_key);
  EXPECT_EQ(parsed_public, pair.public_key);
  EXPECT_FALSE(parsed_public == test_keys::other2048().public_key);

  // Upper-case hex parses to the same key.
  std::string upper = pub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_public_key_hex(upper), pair.public_key);

  const common::SecretBytes der = key_der(pair.private_key);
  EXPECT_EQ(parse_key_der(der), pair.private_key);
  EXPECT_EQ(parse_key_der(key_der(pair.public_key)), pair.public_key);
}

std::string der_hex_of_pkcs8(const rsa_helper::key& key) {
  unsigned char* raw = nullptr;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key.pkey.get()), &PKCS8_PRIV_KEY_INFO_free);
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &raw);
  std::string text =
      hex::encode(std::span<const unsigned char>(raw, static_cast<std::size_t>(size)));
  OPENSSL_clear_free(raw, static_cast<std::size_t>(size));
  return text;
}

std::string der_hex(int (*encode)(const EVP_PKEY*, unsigned char**), const EVP_PKEY* pkey) {
  unsigned char* raw = nullptr;
  const int size = encode(pkey, &raw);
  std::string text =
      hex::encode(std::span<const unsigned char>(raw, static_cast<std::size_t>(size)));
  OPENSSL_free(raw);
  return text;
}

TEST(RsaKeyTest, ParsingRejectsOtherForms) {
  const key_pair& pair = test_keys::rsa2048();
  const std::string prv(private_key_hex(pair.private_key));
  const std::string pub = public_key_hex(pair.public_key);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  const std::string ec_spki = der_hex(&i2d_PUBKEY, ec.get());
  const std::string rsa_public_pkcs1 = der_hex(&i2d_PublicKey, pair.public_key.pkey.get());

  struct test_case {
    const char* name;
    std::string private_text;
    std::string public_text;
  };
  const test_case cases[] = {
      {"empty", "", ""},
      {"not hex", "zz" + prv.substr(2), "zz" + pub.substr(2)},
      {"odd length", prv + "0", pub + "0"},
      {"trailing garbage", prv + "00", pub + "00"},
      {"truncated", prv.substr(0, prv.size() - 2), pub.substr(0, pub.size() - 2)},
      {"the other form", pub, prv},
      {"PKCS #8 / PKCS #1 public", der_hex_of_pkcs8(pair.private_key), rsa_public_pkcs1},
      {"PKCS #1 public / EC key", rsa_public_pkcs1, ec_spki},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_private_key_hex(c.private_text), common::Error);
    EXPECT_THROW(parse_public_key_hex(c.public_text), common::Error);
  }
  EXPECT_THROW(parse_key_der(hex::decode(ec_spki)), common::Error);
  EXPECT_THROW(parse_key_der(hex::decode(pub + "00")), common::Error);
}

// Only DER spells a key: the same form in another encoding (here the
// outer length in more bytes than it needs, which BER allows and DER does
// not) is refused, so that one key never has two key hex texts.
TEST(RsaKeyTest, ParsingRefusesEncodingsOtherThanDer) {
  const key_pair& pair = test_keys::rsa2048();
  // Both encodings start with a SEQUENCE whose length takes two bytes.
  const auto with_longer_length = [](std::string_view key_hex) {
    EXPECT_EQ(key_hex.substr(0, 4), "3082");
    return "308300" + std::string(key_hex.substr(4));
  };
  const std::string prv = with_longer_length(private_key_hex(pair.private_key));
  const std::string pub = with_longer_length(public_key_hex(pair.public_key));
  EXPECT_THROW(parse_private_key_hex(prv), common::Error);
  EXPECT_THROW(parse_public_key_hex(pub), common::Error);
  EXPECT_THROW(parse_key_der(hex::decode(prv)), common::Error);
  EXPECT_THROW(parse_key_der(hex::decode(pub)), common::Error);
}

// Keys are decoded with contexts that are set up once: a refused input
// leaves parsing fit for the next key, and a key accepted before does not
// let a damaged copy of it through.
TEST(RsaKeyTest, OnlyKeysANodeCanUsePassTheCheck) {
  const struct {
    const char* name;
    const rsa_helper::key& key;
    const char* error;  // the start of the message, or nullptr when usable
  } cases[] = {
      {"a node's key", test_keys::rsa4096().private_key, nullptr},
      {"2048 bits", test_keys::rsa2048().private_key, nullptr},
      {"1024 bits", test_keys::rsa1024().private_key,
       "a key of 1024 bits, which no node can use: a node's key has at least 2048"},
      {"512 bits", test_keys::rsa512().private_key, "a key of 512 bits, which no node can use"},
      {"a composite prime", test_keys::composite_prime2048().private_key,
       "a key that fails the RSA key check"},
      {"a wrong CRT exponent", test_keys::wrong_crt2048().private_key,
       "a key that fails the RSA key check"},
      {"a public key", test_keys::rsa4096().public_key, "check an RSA key needs a private key"},
  };
  // The full check, and the quick one of a key that serves again, agree.
  for (const auto check : {check_usable, check_signs})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.error == nullptr) {
        EXPECT_NO_THROW(check(c.key));
        continue;
      }
      try {
        check(c.key);
        ADD_FAILURE() << "passed";
      } catch (const common::Error& e) {
        EXPECT_EQ(e.code(), common::ErrorCode::bad_key);
        EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
      }
    }
  // The unusable keys still parse: the check is where a key is taken in.
  EXPECT_NO_THROW(
      parse_private_key_hex(private_key_hex(test_keys::composite_prime2048().private_key)));
}

TEST(RsaKeyTest, RefusedInputsLeaveParsingIntact) {
  const key_pair& pair = test_keys::rsa2048();
  const std::string prv(private_key_hex(pair.private_key));
  const std::string pub = public_key_hex(pair.public_key);
  std::string damaged = prv;
  damaged[prv.size() / 2] = damaged[prv.size() / 2] == '0' ? '1' : '0';
  for (const std::string& bad : {std::string(), std::string("3003020100"), prv.substr(0, 600),
                                 prv + "00", pub, "308300" + prv.substr(4), damaged}) {
    SCOPED_TRACE(bad.substr(0, 16));
    EXPECT_THROW(parse_private_key_hex(bad), common::Error);
    EXPECT_EQ(parse_private_key_hex(prv), pair.private_key);
    EXPECT_THROW(parse_public_key_hex(bad + "00"), common::Error);
    EXPECT_EQ(parse_public_key_hex(pub), pair.public_key);
  }
}

// ---- Key files ----

class KeyFileTest : public testing::Test {
 protected:
  test_support::temp_directory temp_{"vellamesh-keys-"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(KeyFileTest, SaveAndLoadRoundTrip) {
  const key_pair& pair = test_keys::rsa2048();
  for (const key* saved : {&pair.private_key, &pair.public_key}) {
    const fs::path file = dir_ / (saved->is_private ? "secret.der" : "public.der");
    std::optional<key> loaded;
    const std::string out = test_support::capture_stdout([&] {
      ASSERT_TRUE(save_key(file, *saved));
      loaded = load_key(file);
    });
    EXPECT_EQ(out, "");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, *saved);
    EXPECT_EQ(loaded->is_private, saved->is_private);
    EXPECT_EQ(fs::file_size(file), key_der(*saved).size());
  }
}

TEST_F(KeyFileTest, SaveIntoMissingFolderPrintsAndFails) {
  bool saved = true;
  const std::string out = test_support::capture_stdout(
      [&] { saved = save_key(dir_ / "missing" / "key.der", test_keys::rsa2048().public_key); });
  EXPECT_FALSE(saved);
  EXPECT_EQ(out.rfind("Exception raised at save key file ", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST_F(KeyFileTest, LoadOfMissingFilePrintsAndGivesNoKey) {
  std::optional<key> loaded;
  const std::string out =
      test_support::capture_stdout([&] { loaded = load_key(dir_ / "absent.der"); });
  EXPECT_FALSE(loaded.has_value());
  EXPECT_EQ(out.rfind("Exception raised at load key file ", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST_F(KeyFileTest, LoadOfFileWithoutKeyThrows) {
  const fs::path file = dir_ / "junk.der";
  for (const char* contents : {"", "not a key", "\x30\x03\x02\x01\x00"}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    EXPECT_THROW(load_key(file), common::Error) << contents;
  }
}

// A FIFO is not waited on, and a file far larger than any key is not read
// into memory: both are input failures, reported like a missing file.
TEST_F(KeyFileTest, LoadOfFifoOrOversizedFilePrintsAndGivesNoKey) {
  const fs::path fifo = dir_ / "fifo.der";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path oversized = dir_ / "oversized.der";
  ASSERT_TRUE(save_key(oversized, test_keys::rsa2048().public_key));
  fs::resize_file(oversized, small_file::kMaxBytes + 1);
  for (const fs::path& file : {fifo, oversized}) {
    std::optional<key> loaded;
    const std::string out = test_support::capture_stdout([&] { loaded = load_key(file); });
    EXPECT_FALSE(loaded.has_value()) << file;
    EXPECT_EQ(out.rfind("Exception raised at load key file ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  }
}

// ---- Digests ----

TEST(RsaDigestTest, ShaIsHexOfSha256) {
  EXPECT_EQ(_sha(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(_sha(std::span<const std::uint8_t>()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// s^e mod n, computed here with plain big-number arithmetic, is the hash
// text read as a number: no padding, no algorithm identifier.
TEST(RsaDigestTest, DigestIsTheRawSignatureOfTheHashText) {
  const key_pair& pair = test_keys::rsa2048();
  const std::string message = "10.0.0.7_17001_abc_end";
  const std::string digest = text_of(create_digest(bytes_of(message), pair.private_key));
  ASSERT_EQ(digest.substr(0, 2), "0x");
  ASSERT_NE(digest[2], '0');
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef", 2), std::string::npos);

  const bignum_ptr s = bn_from_hex(digest.substr(2));
  const bignum_ptr n = bn_param(pair.public_key, OSSL_PKEY_PARAM_RSA_N);
  const bignum_ptr e = bn_param(pair.public_key, OSSL_PKEY_PARAM_RSA_E);
  bn_ctx_ptr ctx(BN_CTX_new(), &BN_CTX_free);
  bignum_ptr m(BN_new(), &BN_free);
  ASSERT_EQ(BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()), 1);
  const std::string hash = _sha(bytes_of(message));
  const bignum_ptr expected(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(hash.data()), 64, nullptr), &BN_free);
  EXPECT_EQ(BN_cmp(m.get(), expected.get()), 0);
}

TEST(RsaDigestTest, VerifiesOnlyWithTheMatchingKeyAndMessage) {
  const key_pair& pair = test_keys::rsa2048();
  const Bytes message = common::to_bytes("some message");
  const Bytes digest = create_digest(message, pair.private_key);
  EXPECT_TRUE(verify_digest(message, pair.public_key, digest));
  EXPECT_TRUE(verify_digest(message, pair.private_key, digest));
  EXPECT_TRUE(verify_digest(std::string_view("some message"), pair.public_key, digest));
  EXPECT_FALSE(verify_digest(message, test_keys::other2048().public_key, digest));
  EXPECT_FALSE(verify_digest(common::to_bytes("some messagf"), pair.public_key, digest));
  EXPECT_FALSE(verify_digest(Bytes{}, pair.public_key, digest));
}

TEST(RsaDigestTest, Works4096WithAtMost1024Digits) {
  const key_pair& pair = test_keys::rsa4096();
  const Bytes message = common::to_bytes("m");
  const Bytes digest = create_digest(message, pair.private_key);
  EXPECT_LE(digest.size(), 2u + 1024u);
  EXPECT_GT(digest.size(), 2u + 1000u);
  EXPECT_TRUE(verify_digest(message, pair.public_key, digest));
}

TEST(RsaDigestTest, TextWarnsOnceAndSignsItsUtf8Bytes) {
  const rsa_helper::key& key = test_keys::rsa2048().private_key;
  const std::string text =
      "n\xc3\xb8"
      "de";
  Bytes from_text;
  Bytes from_bytes;
  EXPECT_EQ(
      test_support::capture_stdout([&] { from_text = create_digest(std::string_view(text), key); }),
      kWarning);
  EXPECT_EQ(test_support::capture_stdout([&] { from_bytes = create_digest(bytes_of(text), key); }),
            "");
  EXPECT_EQ(from_text, from_bytes);
  EXPECT_EQ(
      test_support::capture_stdout([&] { verify_digest(std::string_view(text), key, from_text); }),
      "");
}

TEST(RsaDigestTest, AcceptsOtherSpellingsOfTheSameNumber) {
  const key_pair& pair = test_keys::rsa2048();
  const Bytes message = common::to_bytes("spellings");
  const std::string digest = text_of(create_digest(message, pair.private_key));
  std::string upper = digest.substr(2);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& spelling :
       {digest.substr(2), "0X" + digest.substr(2), "0x" + upper, "0x000" + digest.substr(2)}) {
    EXPECT_TRUE(verify_digest(message, pair.public_key, digest_from(spelling))) << spelling;
  }
}

TEST(RsaDigestTest, NumbersNotBelowTheModulusAreFalse) {
  const key_pair& pair = test_keys::rsa2048();
  const bignum_ptr n = bn_param(pair.public_key, OSSL_PKEY_PARAM_RSA_N);
  bignum_ptr n_plus_one(BN_dup(n.get()), &BN_free);
  ASSERT_EQ(BN_add_word(n_plus_one.get(), 1), 1);
  const Bytes message = common::to_bytes("m");
  for (const std::string& digits :
       {bn_to_hex(n.get()), bn_to_hex(n_plus_one.get()), std::string(514, 'f')}) {
    EXPECT_FALSE(verify_digest(message, pair.public_key, digest_from("0x" + digits)))
        << digits.size();
  }
  EXPECT_FALSE(verify_digest(message, pair.public_key, digest_from("0x0")));
}

TEST(RsaDigestTest, NonHexDigestThrows) {
  const key_pair& pair = test_keys::rsa2048();
  const Bytes message = common::to_bytes("m");
  const std::string valid = text_of(create_digest(message, pair.private_key));
  for (const std::string& bad :
       {std::string(""), std::string("0x"), std::string("0X"), "0x" + valid.substr(2, 10) + "g",
        std::string("-0x1"), " " + valid, valid + "\n", std::string("0x12_34"),
        std::string("0x\xff"), std::string("xyz")}) {
    EXPECT_THROW(verify_digest(message, pair.public_key, digest_from(bad)), common::Error) << bad;
  }
}

TEST(RsaDigestTest, SigningNeedsAPrivateKey) {
  const Bytes message = common::to_bytes("m");
  EXPECT_THROW(create_digest(message, test_keys::rsa2048().public_key), common::Error);
  EXPECT_THROW(create_digest(message, key{}), common::Error);
}

// ---- Address signatures ----

TEST(RsaAddressTest, AddressTextRunsThePartsTogether) {
  EXPECT_EQ(text_of(_make_address_string("10.0.0.7", "17001", "30820222ab")),
            "10.0.0.7_17001_30820222ab_end");
}

TEST(RsaAddressTest, AddressDigestVerifiesOnlyForTheSameAddress) {
  const key_pair& pair = test_keys::rsa2048();
  const std::string pub = public_key_hex(pair.public_key);
  Bytes digest;
  const std::string out = test_support::capture_stdout(
      [&] { digest = create_address_digest(pair.private_key, "10.0.0.7", "17001", pub); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(verify_address_digest(_make_address_string("10.0.0.7", "17001", pub), digest,
                                    pair.public_key));
  EXPECT_FALSE(verify_address_digest(_make_address_string("10.0.0.7", "17002", pub), digest,
                                     pair.public_key));
  EXPECT_FALSE(verify_address_digest(_make_address_string("10.0.0.7", "17001", pub), digest,
                                     test_keys::other2048().public_key));
}

// ---- RSAES-OAEP ----

TEST(RsaOaepTest, Key4096TakesAtMost470Bytes) {
  const key_pair& pair = test_keys::rsa4096();
  const Bytes message(470, 0x5a);
  const Bytes ciphertext = pub_encrypt(pair.public_key, message);
  EXPECT_EQ(ciphertext.size(), 512u);
  const common::SecretBytes plain = prv_decrypt(pair.private_key, ciphertext);
  EXPECT_EQ(Bytes(plain.begin(), plain.end()), message);
  EXPECT_THROW(pub_encrypt(pair.public_key, Bytes(471, 0x5a)), common::Error);
}

TEST(RsaOaepTest, RoundTripsAndRefusesForeignCiphertext) {
  const key_pair& pair = test_keys::rsa2048();
  for (std::size_t size : {0u, 1u, 214u}) {
    const Bytes message(size, 0x42);
    const common::SecretBytes plain =
        prv_decrypt(pair.private_key, pub_encrypt(pair.public_key, message));
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), message) << size;
  }
  Bytes ciphertext = pub_encrypt(pair.public_key, common::to_bytes("secret"));
  EXPECT_NE(pub_encrypt(pair.public_key, common::to_bytes("secret")), ciphertext);  // randomised
  EXPECT_THROW(prv_decrypt(test_keys::other2048().private_key, ciphertext), common::Error);
  EXPECT_THROW(prv_decrypt(pair.public_key, ciphertext), common::Error);
  ciphertext[100] ^= 1;
  EXPECT_THROW(prv_decrypt(pair.private_key, ciphertext), common::Error);
  EXPECT_THROW(prv_decrypt(pair.private_key, Bytes{}), common::Error);
}

// Ciphertexts made by OpenSSL with explicitly named parameters: SHA-1 with
// MGF1-SHA-1 must decrypt, SHA-256 must not.
TEST(RsaOaepTest, UsesSha1WithMgf1Sha1AndNoLabel) {
  const key_pair& pair = test_keys::rsa2048();
  const Bytes message = common::to_bytes("record");
  auto encrypt_with = [&](const EVP_MD* md) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, pair.public_key.pkey.get(), nullptr),
        &EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md), 1);
    Bytes out(256);
    std::size_t size = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &size, message.data(), message.size()), 1);
    return out;
  };
  const common::SecretBytes plain = prv_decrypt(pair.private_key, encrypt_with(EVP_sha1()));
  EXPECT_EQ(Bytes(plain.begin(), plain.end()), message);
  EXPECT_THROW(prv_decrypt(pair.private_key, encrypt_with(EVP_sha256())), common::Error);
}

}  // namespace
