// The calls the node's other programs build on: the node list, a new owned
// item, the address records and their receiving side, all printing nothing;
// through a node handle, and through the free calls where they differ.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "vellamesh/cryptography/encryption.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/node.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/database_query.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
using common::Value;
using test_support::capture_stdout;
using test_support::DatabaseTest;

// What `fn` writes to standard output and standard error together.
std::string both_streams(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  const std::string out = capture_stdout(fn);
  return out + ::testing::internal::GetCapturedStderr();
}

class ServiceCallsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    capture_stdout(
        [] { dq::set_rsa(test_keys::rsa2048().private_key, test_keys::rsa2048().public_key); });
    own_pub_hex = rsa_helper::public_key_hex(test_keys::rsa2048().public_key);
  }

  // The item's cipher, as the peer holding its key makes it.
  static CipherHelper item_cipher(const std::string& name) {
    const auto item = dq::get_link_data_by_name(name);
    return CipherHelper(hex::decode_secret(item->key), hex::decode(item->iv));
  }

  // A handle on the test's node.
  vellamesh::node handle() const { return vellamesh::node::open(node.program_dir()); }

  std::string own_pub_hex;
};

TEST_F(ServiceCallsTest, NodesComeByIdWithNullsAsEmptyText) {
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.2', '4002', 'k2')");
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES (NULL, '4003', NULL)");
  db::insert("INSERT INTO node (id, ip, port, pubkey) VALUES (9, '10.0.0.9', 4009, 'k9')");
  db::update("UPDATE node SET id = 5 WHERE id = 1");
  std::vector<dq::node_row> nodes;
  EXPECT_EQ(both_streams([&] { nodes = handle().nodes(); }), "");
  EXPECT_EQ(dq::get_nodes().size(), nodes.size());
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].id, 2);
  EXPECT_EQ(nodes[0].ip, "");
  EXPECT_EQ(nodes[0].pubkey, "");
  EXPECT_EQ(nodes[1].id, 5);
  EXPECT_EQ(nodes[1].ip, "10.0.0.2");
  EXPECT_EQ(nodes[1].port, "4002");
  EXPECT_EQ(nodes[1].pubkey, "k2");
  EXPECT_EQ(nodes[2].id, 9);
  EXPECT_EQ(nodes[2].port, "4009");  // the column's text affinity
}

TEST_F(ServiceCallsTest, OwnedItemGetsAFreshKeyAndTheNodesPublicKey) {
  std::int64_t first = 0;
  std::int64_t second = 0;
  EXPECT_EQ(both_streams([&] {
              first = dq::insert_data_owned("a", "a.txt");
              second = handle().add_owned_item("b", "b.txt");
            }),
            "");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  const auto rows = db::query_all(
      "SELECT name, originalfilename, key, iv, pubkey, data_version, wanted_fingers FROM "
      "data_owned ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value(std::string("a")));
  EXPECT_EQ(rows[0][1], Value(std::string("a.txt")));
  for (const auto& row : rows) {
    const std::string key = std::get<std::string>(row[2]);
    const std::string iv = std::get<std::string>(row[3]);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(iv.size(), 32u);
    EXPECT_EQ(hex::encode(hex::decode(key)), key) << "lowercase hex";
    EXPECT_EQ(hex::encode(hex::decode(iv)), iv);
    EXPECT_EQ(row[4], Value(own_pub_hex));
    EXPECT_EQ(row[5], Value(std::int64_t{1}));
    EXPECT_EQ(row[6], Value(std::int64_t{10}));
  }
  EXPECT_NE(rows[0][2], rows[1][2]);
  EXPECT_NE(rows[0][3], rows[1][3]);
  // The item can take fingers at once.
  EXPECT_EQ(dq::get_random_local_data_id().has_value(), true);
}

TEST_F(ServiceCallsTest, OwnedItemIsRefusedWithACode) {
  dq::insert_data_owned("a", "a.txt");
  try {
    dq::insert_data_owned("a", "other.txt");
    FAIL() << "a second item of one name was added";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.code(), common::ErrorCode::constraint);
    EXPECT_FALSE(e.retryable());
  }
  db::update("DELETE FROM rsa");
  try {
    dq::insert_data_owned("b", "b.txt");
    FAIL() << "an item was added without the node's key";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.code(), common::ErrorCode::not_found);
  }
  EXPECT_EQ(db::query_one("SELECT COUNT(*) FROM data_owned"), Value(std::int64_t{1}));
}

TEST_F(ServiceCallsTest, AddressRecordsOpenAsTheNodesTheyName) {
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.2', '4002', 'peer-key')");
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES ('h\xc3\xa9te', '4003', 'k\"3')");
  const auto service = handle();
  const std::int64_t item = service.add_owned_item("a", "a.txt");
  service.add_owned_item("b", "b.txt");
  service.place_finger(1, item);
  dq::place_finger(1, 2);
  service.place_finger(2, item);
  std::vector<dq::address_record> records;
  EXPECT_EQ(both_streams([&] { records = service.address_records(item); }), "");
  EXPECT_EQ(dq::get_address_records(item).size(), records.size());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_LT(records[0].id, records[1].id);
  EXPECT_EQ(records[0].dataid, item);
  EXPECT_EQ(records[0].ip, "10.0.0.2");
  EXPECT_EQ(records[0].port, "4002");
  EXPECT_EQ(records[0].pubkey, "peer-key");
  EXPECT_EQ(records[0].digest.substr(0, 2), "0x");
  EXPECT_EQ(dq::get_encrypted_addresses(item),
            (std::vector<std::string>{records[0].encrypted_address, records[1].encrypted_address}));

  const CipherHelper cipher = item_cipher("a");
  const auto& signer = test_keys::rsa2048().public_key;
  const std::vector<dq::node_info> expected = {{"10.0.0.2", "4002", "peer-key"},
                                               {"h\xc3\xa9te", "4003", "k\"3"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::optional<dq::node_info> opened;
    EXPECT_EQ(both_streams([&] { opened = dq::open_address_record(records[i], cipher, signer); }),
              "");
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(opened->ip, expected[i].ip);
    EXPECT_EQ(opened->port, expected[i].port);
    EXPECT_EQ(opened->pubkey, expected[i].pubkey);
  }
  EXPECT_TRUE(dq::get_address_records(99).empty());
}

// A digit of hexadecimal text changed to another digit.
std::string flip_digit(std::string text, std::size_t at) {
  text[at] = text[at] == '0' ? '1' : '0';
  return text;
}

TEST_F(ServiceCallsTest, TamperedRecordIsRefused) {
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.2', '4002', 'peer-key')");
  const std::int64_t item = dq::insert_data_owned("a", "a.txt");
  dq::insert_data_owned("b", "b.txt");
  dq::place_finger(1, item);
  const dq::address_record good = dq::get_address_records(item).at(0);
  const CipherHelper cipher = item_cipher("a");
  const auto& signer = test_keys::rsa2048().public_key;
  ASSERT_TRUE(dq::open_address_record(good, cipher, signer));

  // A record of another spelling, signed properly: not what a placement writes.
  const std::string respelled = R"({"port": "4002", "ip": "10.0.0.2", "rsa_pub": "peer-key"})";
  const auto with = [&good](auto change) {
    dq::address_record record = good;
    change(record);
    return record;
  };
  struct test_case {
    const char* name;
    dq::address_record record;
    bool other_cipher = false;
    bool other_signer = false;
  };
  const test_case cases[] = {
      {"a digit of the encrypted text",
       with([](auto& r) { r.encrypted_address = flip_digit(r.encrypted_address, 10); })},
      {"the encrypted text cut short", with([](auto& r) { r.encrypted_address.resize(20); })},
      {"encrypted text that is not hexadecimal",
       with([](auto& r) { r.encrypted_address[4] = 'z'; })},
      {"no encrypted text", with([](auto& r) { r.encrypted_address.clear(); })},
      {"a digit of the digest", with([](auto& r) { r.digest = flip_digit(r.digest, 8); })},
      {"a digest that is not hexadecimal", with([](auto& r) { r.digest = "0xzz"; })},
      {"no digest", with([](auto& r) { r.digest.clear(); })},
      {"another record's text under the same key",
       with([&](auto& r) { r.encrypted_address = hex::encode(cipher.encrypt(respelled)); })},
      {"another item's key", good, true, false},
      {"another signer", good, false, true},
  };
  const CipherHelper other_cipher = item_cipher("b");
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(
        dq::open_address_record(c.record, c.other_cipher ? other_cipher : cipher,
                                c.other_signer ? test_keys::other2048().public_key : signer));
  }
  try {
    dq::open_address_record(good, cipher, rsa_helper::key{});
    FAIL() << "an empty signer key was taken";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.code(), common::ErrorCode::bad_key);
  }
}

}  // namespace
