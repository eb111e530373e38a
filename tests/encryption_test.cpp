#include "vellamesh/cryptography/encryption.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"

using namespace vellamesh;

namespace {

using common::Bytes;
using common::SecretBytes;

SecretBytes secret(std::string_view key_hex) { return hex::decode_secret(key_hex); }

CipherHelper cipher(std::string_view key_hex, std::string_view iv_hex) {
  return CipherHelper(secret(key_hex), hex::decode(iv_hex));
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// One AES block under `key`, by the plain block cipher: the keystream
// block for a counter value, independent of any counter arithmetic.
Bytes aes_block(const SecretBytes& key, const Bytes& block) {
  const EVP_CIPHER* ecb = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  Bytes out(32);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), ecb, key.data(), nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(), 16), 1);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// NIST SP 800-38A, F.5.1, F.5.3 and F.5.5: CTR-AES128, -AES192 and
// -AES256 encryption of the same four blocks from counter f0f1...feff. The
// counter's last byte wraps after the first block, so these also check the
// carry into the byte before it.
struct nist_case {
  const char* name;
  const char* key;
  const char* ciphertext;
};

constexpr char kNistCounter[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr char kNistPlaintext[] =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";

const nist_case kNistCases[] = {
    {"F.5.1 CTR-AES128", "2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce"
     "9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab"
     "1e031dda2fbe03d1792170a0f3009cee"},
    {"F.5.3 CTR-AES192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "1abc932417521ca24f2b0459fe7e6e0b"
     "090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf7"
     "4f78a7f6d29809585a97daec58c6b050"},
    {"F.5.5 CTR-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228"
     "f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988d"
     "dfc9c58db67aada613c2dd08457941a6"},
};

TEST(CipherHelperTest, MatchesNistCtrVectors) {
  for (const nist_case& c : kNistCases) {
    SCOPED_TRACE(c.name);
    const CipherHelper helper = cipher(c.key, kNistCounter);
    const Bytes plaintext = hex::decode(kNistPlaintext);
    EXPECT_EQ(hex::encode(helper.encrypt(plaintext)), c.ciphertext);
    EXPECT_EQ(helper.decrypt(hex::decode(c.ciphertext)), plaintext);
    // A partial final block uses only the keystream it needs.
    const Bytes head(plaintext.begin(), plaintext.begin() + 21);
    EXPECT_EQ(hex::encode(helper.encrypt(head)), std::string(c.ciphertext, 42));
  }
}

// Counter blocks computed by hand; each keystream block is the plain AES
// encryption of its counter.
TEST(CipherHelperTest, CounterCarriesAcrossBytesAsOneBigEndianNumber) {
  struct test_case {
    const char* iv;
    const char* second_counter;
  };
  const test_case cases[] = {
      {"000102030405060708090a0b0c0d0eff", "000102030405060708090a0b0c0d0f00"},
      {"00ffffffffffffffffffffffffffffff", "01000000000000000000000000000000"},
      {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
  };
  const SecretBytes key = secret("000102030405060708090a0b0c0d0e0f");
  const Bytes input = pattern(17);
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.iv);
    const Bytes first = aes_block(key, hex::decode(c.iv));
    const Bytes second = aes_block(key, hex::decode(c.second_counter));
    Bytes expected(17);
    for (std::size_t i = 0; i < 16; ++i) expected[i] = input[i] ^ first[i];
    expected[16] = input[16] ^ second[0];
    EXPECT_EQ(CipherHelper(key, hex::decode(c.iv)).encrypt(input), expected);
  }
}

TEST(CipherHelperTest, RoundTripsKeepLength) {
  const CipherHelper helper;
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 100u}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = pattern(size);
    const Bytes ciphertext = helper.encrypt(plaintext);
    EXPECT_EQ(ciphertext.size(), size);
    // A random key gives a zero keystream byte one time in 256, so only
    // inputs long enough to make that practically impossible are compared.
    if (size >= 15) {
      EXPECT_NE(ciphertext, plaintext);
    }
    EXPECT_EQ(helper.decrypt(ciphertext), plaintext);
  }
}

TEST(CipherHelperTest, EveryCallStartsAgainAtTheIv) {
  const CipherHelper one;
  const CipherHelper two(one.aes_key, one.raw_iv);
  const Bytes plaintext = pattern(40);
  const Bytes ciphertext = one.encrypt(plaintext);
  EXPECT_EQ(one.encrypt(plaintext), ciphertext);
  EXPECT_EQ(two.encrypt(plaintext), ciphertext);
  EXPECT_EQ(two.decrypt(ciphertext), plaintext);
  EXPECT_EQ(one.decrypt(two.encrypt(plaintext)), plaintext);
  // A shorter message is a prefix of the same keystream.
  const Bytes head(plaintext.begin(), plaintext.begin() + 5);
  EXPECT_EQ(one.encrypt(head), Bytes(ciphertext.begin(), ciphertext.begin() + 5));
}

TEST(CipherHelperTest, TextIsEncryptedAsItsUtf8Bytes) {
  const CipherHelper helper;
  const std::string text =
      "n\xc3\xb8"
      "de 10.0.0.7";
  EXPECT_EQ(helper.encrypt(text), helper.encrypt(common::to_bytes(text)));
}

TEST(CipherHelperTest, FreshKeysAreAes256AndDiffer) {
  const CipherHelper a;
  const CipherHelper b(SecretBytes{}, hex::decode("00112233"));  // empty key: fresh pair
  EXPECT_EQ(a.aes_key.size(), 32u);
  EXPECT_EQ(a.raw_iv.size(), 16u);
  EXPECT_EQ(b.aes_key.size(), 32u);
  EXPECT_EQ(b.raw_iv.size(), 16u);
  EXPECT_NE(a.aes_key, b.aes_key);
  EXPECT_NE(a.raw_iv, b.raw_iv);
  EXPECT_NE(a.encrypt(pattern(16)), b.encrypt(pattern(16)));
}

TEST(CipherHelperTest, IvNumberFillsTheCounterFromTheRight) {
  const char* key = "2b7e151628aed2a6abf7158809cf4f3c";
  const Bytes plaintext = pattern(50);
  const Bytes expected = cipher(key, "00000000000000000000000000000105").encrypt(plaintext);
  EXPECT_EQ(cipher(key, "0105").encrypt(plaintext), expected);
  EXPECT_EQ(cipher(key, "0000000000000000000000000000000105").encrypt(plaintext), expected);
  EXPECT_THROW(cipher(key, "0100000000000000000000000000000105"), common::Error);
}

TEST(CipherHelperTest, KeyWithoutIvFailsAtConstruction) {
  const SecretBytes key = secret("2b7e151628aed2a6abf7158809cf4f3c");
  EXPECT_THROW(CipherHelper(key, std::nullopt), common::Error);
  EXPECT_THROW(CipherHelper(key, Bytes{}), common::Error);
}

TEST(CipherHelperTest, BadKeyLengthFailsAtFirstUse) {
  for (std::size_t size : {1u, 5u, 15u, 17u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const CipherHelper helper(SecretBytes(size, 0x11), Bytes(16, 0));
    try {
      helper.encrypt(pattern(4));
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "AES key must be 16, 24 or 32 bytes, got " + std::to_string(size));
    }
    EXPECT_THROW(helper.decrypt(Bytes{}), common::Error);
  }
}

TEST(CipherHelperTest, RefusesToWrapTheCounter) {
  const char* key = "2b7e151628aed2a6abf7158809cf4f3c";
  const CipherHelper last = cipher(key, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(last.encrypt(pattern(16)).size(), 16u);
  EXPECT_THROW(last.encrypt(pattern(17)), common::Error);
  const CipherHelper near = cipher(key, "fffffffffffffffffffffffffffffffe");
  EXPECT_EQ(near.decrypt(pattern(32)).size(), 32u);
  EXPECT_THROW(near.decrypt(pattern(33)), common::Error);
}

}  // namespace
