#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/keys.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
using common::Value;
using test_support::capture_stdout;
using test_support::DatabaseTest;
using test_support::NodeTest;

std::string text(const common::SecretString& s) { return std::string(s.begin(), s.end()); }

// Without noerror the empty table is fatal: see fatal_condition_test.cpp.
TEST_F(DatabaseTest, EmptyTableGivesNoPairQuietly) {
  const auto keys = dq::get_rsa_hex_keys();
  EXPECT_FALSE(keys.privkey);
  EXPECT_FALSE(keys.pubkey);
  std::optional<rsa_helper::key_pair> pair;
  EXPECT_EQ(capture_stdout([&] { pair = dq::get_rsa_keypair(true); }), "");
  EXPECT_FALSE(pair);
}

TEST_F(DatabaseTest, StoredPairComesBackAsKeyHex) {
  const auto& keys = test_keys::rsa2048();
  const std::string pub_hex = rsa_helper::public_key_hex(keys.public_key);
  const auto out = capture_stdout([&] { dq::set_rsa(keys.private_key, keys.public_key); });
  EXPECT_EQ(out, "Pubkey= " + pub_hex + "\n");

  const auto stored = dq::get_rsa_hex_keys();
  ASSERT_TRUE(stored.privkey && stored.pubkey);
  EXPECT_EQ(text(*stored.privkey), text(rsa_helper::private_key_hex(keys.private_key)));
  EXPECT_EQ(*stored.pubkey, pub_hex);
  for (char c : *stored.pubkey) EXPECT_FALSE(c >= 'A' && c <= 'F');

  const auto pair = dq::get_rsa_keypair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(text(rsa_helper::private_key_hex(pair->private_key)), text(*stored.privkey));
  EXPECT_EQ(rsa_helper::public_key_hex(pair->public_key), pub_hex);
}

TEST_F(DatabaseTest, SeveralPairsWarnOnEveryLoadAndUseTheFirst) {
  const auto& first = test_keys::rsa2048();
  const auto& second = test_keys::other2048();
  capture_stdout([&] {
    dq::set_rsa(first.private_key, first.public_key);
    dq::set_rsa(second.private_key, second.public_key);
  });
  const std::string warning =
      "Warning! You have multiple RSA keypairs in your datbase! Returning first one...\n";
  std::optional<rsa_helper::key_pair> pair;
  EXPECT_EQ(capture_stdout([&] { pair = dq::get_rsa_keypair(); }), warning);
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->public_key == first.public_key);
  EXPECT_EQ(capture_stdout([] { dq::get_rsa_hex_keys(); }), warning);
}

TEST_F(DatabaseTest, MalformedStoredKeysFailClearly) {
  const std::string insert = "INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)";
  const auto pub_hex = rsa_helper::public_key_hex(test_keys::rsa2048().public_key);
  struct test_case {
    Value privkey, pubkey;
  };
  const test_case cases[] = {
      {std::string("zz"), pub_hex},    // not hexadecimal
      {std::string("00ff"), pub_hex},  // hexadecimal, no key
      {std::string(""), pub_hex},      // empty counts as present
      {text(rsa_helper::private_key_hex(test_keys::rsa2048().private_key)), std::monostate{}},
  };
  for (const auto& c : cases) {
    db::update("DELETE FROM rsa");
    db::insert(insert, {c.privkey, c.pubkey});
    EXPECT_THROW(dq::get_rsa_keypair(true), common::Error);
  }
}

}  // namespace
