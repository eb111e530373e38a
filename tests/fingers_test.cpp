#include <algorithm>
#include <cctype>
#include <set>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "vellamesh/cryptography/encryption.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/database_query.h"
#include "support/rows.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
using common::Row;
using common::Value;
using test_support::capture_stdout;
using test_support::column_values;
using test_support::DatabaseTest;
using test_support::integer;
using test_support::last_id;
using test_support::lines;
using test_support::named_row;
using test_support::row_count;
using test_support::text;

using text_lines = std::vector<std::string>;

const std::string kAesKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kIvHex = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const text_lines kNoNodeLines = {"", "#Error insert_finger() cannot find nodeid", ""};

const Value kNull;

std::string peer_key_hex() { return rsa_helper::public_key_hex(test_keys::other2048().public_key); }

// An installation with a database and helpers that write rows directly.
class FingerTest : public DatabaseTest {
 protected:
  static std::int64_t add_node(const std::string& ip, const std::string& port,
                               const std::string& key) {
    db::insert("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)", {ip, port, key});
    return last_id("node");
  }
  static std::int64_t add_item(Value name, Value key = text(kAesKeyHex), Value iv = text(kIvHex),
                               Value wanted = integer(10), Value version = integer(1)) {
    db::insert(
        "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey, wanted_fingers, "
        "data_version) VALUES (?, 'holiday', ?, ?, 'owner', ?, ?)",
        {name, key, iv, wanted, version});
    return last_id("data_owned");
  }
  static std::int64_t add_finger(std::int64_t nodeid, std::int64_t dataid,
                                 std::int64_t version = 1) {
    db::insert("INSERT INTO finger (nodeid, dataid, data_version) VALUES (?, ?, ?)",
               {nodeid, dataid, version});
    return last_id("finger");
  }
};

// The node's own key pair, one peer node and one owned item with a 32-byte
// key and a 16-byte IV.
class PlacementTest : public FingerTest {
 protected:
  void SetUp() override {
    FingerTest::SetUp();
    capture_stdout([] { dq::set_rsa(own().private_key, own().public_key); });
    peer = add_node("10.0.0.7", "17001", peer_key_hex());
    item = add_item(text("photos"));
  }
  static const rsa_helper::key_pair& own() { return test_keys::rsa2048(); }

  // Places a finger and returns its lines; a common::Error lands in `error`.
  text_lines place(std::int64_t nodeid, std::int64_t dataid) {
    error.clear();
    return lines(capture_stdout([&] {
      try {
        dq::insert_finger(nodeid, dataid);
      } catch (const common::Error& e) {
        error = e.what();
      }
    }));
  }

  std::int64_t peer = 0;
  std::int64_t item = 0;
  std::string error;
};

// ---- Placement ----

TEST_F(PlacementTest, PlacementStoresASignedEncryptedAddressRecord) {
  const std::string record =
      "{\"ip\": \"10.0.0.7\", \"port\": \"17001\", \"rsa_pub\": \"" + peer_key_hex() + "\"}";
  EXPECT_EQ(place(peer, item), (text_lines{"address string: " + record, "Store the address"}));
  EXPECT_EQ(error, "");

  EXPECT_EQ(db::query_all("SELECT nodeid, dataid, data_version, connection_tries, "
                          "connection_fails, last_connection_unixtime FROM finger"),
            (std::vector<Row>{
                {integer(peer), integer(item), integer(1), integer(0), integer(0), integer(0)}}));
  ASSERT_EQ(row_count("address"), 1);
  column_values row = named_row("address", last_id("address"));
  EXPECT_EQ(row["pubkey"], text(peer_key_hex()));
  EXPECT_EQ(row["ip"], text("10.0.0.7"));
  EXPECT_EQ(row["port"], text("17001"));
  EXPECT_EQ(row["dataid"], integer(item));
  ASSERT_TRUE(std::holds_alternative<common::Bytes>(row["digest"])) << "the digest is not a blob";
  EXPECT_EQ(row.size(), 7u);

  // The record decrypts under the item's own key and IV.
  const std::string encrypted = common::as_text(row["encrypted_address"], "encrypted_address");
  EXPECT_EQ(encrypted, hex::encode(hex::decode(encrypted)));  // lowercase hex
  const CipherHelper cipher(hex::decode_secret(kAesKeyHex), hex::decode(kIvHex));
  EXPECT_EQ(common::to_string(cipher.decrypt(hex::decode(encrypted))), record);
  EXPECT_EQ(dq::get_encrypted_addresses(item), text_lines{encrypted});

  // The digest is the node's own signature over the peer's address text.
  const auto& digest = std::get<common::Bytes>(row["digest"]);
  const auto address = rsa_helper::_make_address_string("10.0.0.7", "17001", peer_key_hex());
  EXPECT_TRUE(rsa_helper::verify_address_digest(address, digest, own().public_key));
  EXPECT_FALSE(
      rsa_helper::verify_address_digest(address, digest, test_keys::other2048().public_key));
  EXPECT_FALSE(rsa_helper::verify_address_digest(
      rsa_helper::_make_address_string("10.0.0.7", "17002", peer_key_hex()), digest,
      own().public_key));
}

TEST_F(PlacementTest, EarlyEndsKeepTheFingerRowAndAddNoAddress) {
  const struct {
    const char* what;
    Value name, key;  // of an extra item placed instead, unless `dataid` is set
    std::int64_t nodeid;
    std::int64_t dataid;
    text_lines out;
  } cases[] = {
      {"no node row", kNull, kNull, 99, 1, kNoNodeLines},
      {"no owned item", kNull, kNull, 1, 42, {"#get_link_data_by_dataid error, dataid: 42"}},
      {"empty key",
       text("nokey"),
       text(""),
       1,
       0,
       {"#insert_finger: no AES key for data name: nokey"}},
      {"null key",
       text("nullkey"),
       kNull,
       1,
       0,
       {"#insert_finger: no AES key for data name: nullkey"}},
      // A null name is found by id but not by name.
      {"null name", kNull, text(kAesKeyHex), 1, 0, {"#get_link_data_by_name error, name: "}},
  };
  std::int64_t fingers = 0;
  for (const auto& c : cases) {
    const std::int64_t dataid = c.dataid ? c.dataid : add_item(c.name, c.key);
    EXPECT_EQ(place(c.nodeid, dataid), c.out) << c.what;
    EXPECT_EQ(error, "") << c.what;
    EXPECT_EQ(row_count("finger"), ++fingers) << c.what;
    EXPECT_EQ(dq::get_finger_id(c.nodeid, dataid), last_id("finger")) << c.what;
    EXPECT_EQ(row_count("address"), 0) << c.what;
  }
}

TEST_F(PlacementTest, MissingKeyPairFailsAfterTheFingerRow) {
  db::update("DELETE FROM rsa");
  EXPECT_EQ(place(peer, item), text_lines{});
  EXPECT_EQ(error, "the node has no RSA key pair in the database");
  EXPECT_EQ(row_count("finger"), 1);
  EXPECT_EQ(row_count("address"), 0);
  // The node is looked up before the key pair, so a missing node still ends
  // the placement quietly.
  EXPECT_EQ(place(99, item), kNoNodeLines);
  EXPECT_EQ(error, "");
}

TEST_F(PlacementTest, UnusableStoredKeyOrIvFailsNamingTheDataId) {
  const struct {
    const char* what;
    std::string key, iv;
    std::string message_part;
  } cases[] = {
      {"key not hex", "xyz", kIvHex, "AES key of data id"},
      {"iv odd length", kAesKeyHex, "123", "AES iv of data id"},
      {"iv not hex", kAesKeyHex, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfezz", "AES iv of data id"},
      {"key of 10 bytes", "00112233445566778899", kIvHex, "address record of data id"},
      {"empty iv", kAesKeyHex, "", "address record of data id"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::int64_t dataid =
        add_item(text("bad" + std::to_string(n++)), text(c.key), text(c.iv));
    const text_lines out = place(peer, dataid);
    EXPECT_NE(error.find(c.message_part + " " + std::to_string(dataid)), std::string::npos)
        << c.what << ": " << error;
    // Hex is decoded before the record is printed; the cipher fails after.
    EXPECT_EQ(out.size(), c.message_part.starts_with("AES") ? 0u : 1u) << c.what;
    EXPECT_EQ(dq::get_finger_id(peer, dataid), last_id("finger")) << c.what;
    EXPECT_EQ(row_count("address"), 0) << c.what;
  }
}

TEST_F(PlacementTest, PlacingTwiceAddsTwoFingersAndTwoAddresses) {
  place(peer, item);
  const std::int64_t first = last_id("finger");
  place(peer, item);
  EXPECT_EQ(dq::get_all_fingers(item), (std::vector<std::int64_t>{first, first + 1}));
  EXPECT_EQ(dq::get_number_of_fingers(item), 2);
  EXPECT_EQ(dq::get_encrypted_addresses(item).size(), 2u);
  EXPECT_EQ(dq::get_finger_id(peer, item), first);
}

TEST_F(PlacementTest, InvalidUtf8InTheNodeAddressIsAnError) {
  const std::int64_t bad = add_node("10.0.0.\xff", "17001", peer_key_hex());
  place(bad, item);
  EXPECT_EQ(error, "node ip is not valid UTF-8");
  EXPECT_EQ(row_count("address"), 0);
}

// ---- The address record text ----

TEST(AddressRecord, MembersInOrderWithTheirSeparators) {
  EXPECT_EQ(dq::_make_address_record("10.0.0.7", "17001", "K"),
            "{\"ip\": \"10.0.0.7\", \"port\": \"17001\", \"rsa_pub\": \"K\"}");
}

TEST(AddressRecord, StringsAreEscapedToAscii) {
  const struct {
    std::string value;
    std::string json;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"\xc3\xa9", R"("\u00e9")"},                // U+00E9
      {"\xe2\x82\xac", R"("\u20ac")"},            // U+20AC
      {"\xef\xbf\xbd", R"("\ufffd")"},            // U+FFFD
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // U+1F600, a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dq::_make_address_record(c.value, "1", "k"),
              "{\"ip\": " + c.json + ", \"port\": \"1\", \"rsa_pub\": \"k\"}")
        << c.json;
    EXPECT_EQ(dq::_make_address_record("i", "1", c.value),
              "{\"ip\": \"i\", \"port\": \"1\", \"rsa_pub\": " + c.json + "}")
        << c.json;
  }
}

TEST(AddressRecord, InvalidUtf8NamesTheMember) {
  const std::string bad[] = {"\xff", "\xc3", "\xed\xa0\x80" /* a lone surrogate */};
  for (const auto& b : bad) {
    EXPECT_THROW(
        {
          try {
            dq::_make_address_record("i", b, "k");
          } catch (const common::Error& e) {
            EXPECT_STREQ(e.what(), "node port is not valid UTF-8");
            throw;
          }
        },
        common::Error);
  }
  EXPECT_THROW(dq::_make_address_record(std::string("\x80"), "1", "k"), common::Error);
  EXPECT_THROW(dq::_make_address_record("i", "1", "k\xfe"), common::Error);
}

// ---- Look-ups and bookkeeping ----

TEST_F(FingerTest, LookUpsOfMissingRows) {
  EXPECT_EQ(dq::get_node_from_finger(7), 0);
  EXPECT_EQ(dq::get_fingers_node_id(7), std::nullopt);
  EXPECT_EQ(dq::get_number_of_fingers(7), 0);
  EXPECT_TRUE(dq::get_all_fingers(7).empty());
  EXPECT_EQ(dq::get_finger_id(1, 1), 0);
  EXPECT_EQ(dq::get_random_finger_id(), std::nullopt);
  EXPECT_TRUE(dq::get_encrypted_addresses(7).empty());
  std::optional<dq::finger_data> data;
  EXPECT_EQ(capture_stdout([&] { data = dq::get_finger_data(7); }), "get_finger_data 7\n");
  EXPECT_FALSE(data);
}

TEST_F(FingerTest, LookUpsOfExistingRows) {
  // Node and data ids differ so that swapped columns or parameters show.
  const std::int64_t a = add_finger(5, 8);
  const std::int64_t b = add_finger(6, 9);
  const std::int64_t c = add_finger(6, 8);
  EXPECT_EQ(dq::get_node_from_finger(b), 6);
  EXPECT_EQ(dq::get_fingers_node_id(c), 6);
  EXPECT_EQ(dq::get_number_of_fingers(8), 2);
  EXPECT_EQ(dq::get_all_fingers(8), (std::vector<std::int64_t>{a, c}));
  EXPECT_EQ(dq::get_finger_id(6, 8), c);
  EXPECT_EQ(dq::get_finger_id(8, 6), 0);
  EXPECT_EQ(dq::get_finger_id(5, 9), 0);
  std::optional<dq::finger_data> data;
  EXPECT_EQ(capture_stdout([&] { data = dq::get_finger_data(b); }),
            "get_finger_data " + std::to_string(b) + "\n");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->nodeid, 6);
  EXPECT_EQ(data->dataid, 9);
  const auto random = dq::get_random_finger_id();
  ASSERT_TRUE(random);
  EXPECT_TRUE(*random == a || *random == b || *random == c);
}

TEST_F(FingerTest, NullNodeIdReadsAsZeroOrNoResult) {
  db::insert("INSERT INTO finger (dataid) VALUES (3)");
  const std::int64_t id = last_id("finger");
  EXPECT_EQ(dq::get_node_from_finger(id), 0);
  EXPECT_EQ(dq::get_fingers_node_id(id), std::nullopt);
  std::optional<dq::finger_data> data;
  capture_stdout([&] { data = dq::get_finger_data(id); });
  ASSERT_TRUE(data);
  EXPECT_EQ(data->nodeid, 0);
  EXPECT_EQ(data->dataid, 3);
}

TEST_F(FingerTest, DeleteFingersOfOneItemKeepsItsAddresses) {
  const std::int64_t photos = add_item(text("photos"));
  const std::int64_t music = add_item(text("music"));
  add_finger(1, photos);
  add_finger(2, photos);
  const std::int64_t kept = add_finger(1, music);
  dq::add_address(photos, "10.0.0.7", "17001", "k", common::to_bytes("0x1"), "ab");

  EXPECT_EQ(capture_stdout([] { EXPECT_FALSE(dq::delete_fingers("nosuch")); }), "");
  bool deleted = false;
  EXPECT_EQ(capture_stdout([&] { deleted = dq::delete_fingers("photos"); }),
            "Delete fingers pointing on owned data id " + std::to_string(photos) + "\n");
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(dq::get_all_fingers(photos).empty());
  EXPECT_EQ(dq::get_all_fingers(music), (std::vector<std::int64_t>{kept}));
  EXPECT_EQ(dq::get_encrypted_addresses(photos), text_lines{"ab"});
}

TEST_F(FingerTest, AddAddressStoresValuesInTheirColumns) {
  const common::Bytes digest = common::to_bytes("0xabc");
  dq::add_address(4, "10.0.0.7", "17001", "key", digest, "cafe");
  ASSERT_EQ(row_count("address"), 1);
  // The digest is kept as the bytes given (a blob), not as text.
  EXPECT_EQ(named_row("address", last_id("address")),
            (column_values{{"id", integer(last_id("address"))},
                           {"pubkey", text("key")},
                           {"ip", text("10.0.0.7")},
                           {"port", text("17001")},
                           {"dataid", integer(4)},
                           {"digest", Value(digest)},
                           {"encrypted_address", text("cafe")}}));
  EXPECT_EQ(dq::get_encrypted_addresses(4), text_lines{"cafe"});
}

// ---- Stale fingers and items that need fingers ----

TEST_F(FingerTest, StaleFingersAreOlderThanTheirItem) {
  const std::int64_t current =
      add_item(text("current"), text(kAesKeyHex), text(kIvHex), integer(10), integer(1));
  const std::int64_t raised =
      add_item(text("raised"), text(kAesKeyHex), text(kIvHex), integer(10), integer(3));
  add_finger(1, current);
  const std::int64_t old1 = add_finger(2, raised, 1);
  add_finger(3, raised, 3);
  const std::int64_t old2 = add_finger(4, raised, 2);

  const auto stale = dq::get_stale_data_fingers();
  ASSERT_EQ(stale.size(), 2u);
  const std::int64_t expected[2][5] = {{old1, 2, raised, 1, 3}, {old2, 4, raised, 2, 3}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(stale[i].id, expected[i][0]);
    EXPECT_EQ(stale[i].nodeid, expected[i][1]);
    EXPECT_EQ(stale[i].dataid, expected[i][2]);
    EXPECT_EQ(stale[i].data_version, expected[i][3]);
    EXPECT_EQ(stale[i].item_data_version, expected[i][4]);
  }
}

TEST_F(FingerTest, StaleSearchExaminesAtMostTenItems) {
  for (int i = 0; i < 15; ++i) {
    const std::int64_t dataid = add_item(text("item" + std::to_string(i)), text(kAesKeyHex),
                                         text(kIvHex), integer(10), integer(2));
    add_finger(1, dataid, 1);
    add_finger(2, dataid, 1);
  }
  const auto stale = dq::get_stale_data_fingers();
  std::set<std::int64_t> items;
  for (std::size_t i = 0; i < stale.size(); ++i) {
    // An item's records come together, in table order.
    if (i % 2 == 1) {
      EXPECT_EQ(stale[i].dataid, stale[i - 1].dataid);
      EXPECT_LT(stale[i - 1].id, stale[i].id);
    }
    items.insert(stale[i].dataid);
  }
  EXPECT_EQ(items.size(), 10u);
  EXPECT_EQ(stale.size(), 20u);
}

TEST_F(FingerTest, DataNeedingFingers) {
  EXPECT_EQ(dq::get_dataid_needing_finger(), 0);  // no owned items

  const std::int64_t one = add_item(text("one"), text(kAesKeyHex), text(kIvHex), integer(1));
  add_finger(1, one);
  add_item(text("none"), text(kAesKeyHex), text(kIvHex), integer(0));
  EXPECT_EQ(dq::get_dataid_needing_finger(), 0);  // every item has what it wants

  db::update("DELETE FROM data_owned");
  const std::int64_t wants = add_item(text("wants"), text(kAesKeyHex), text(kIvHex), integer(2));
  add_finger(1, wants);
  EXPECT_EQ(dq::get_dataid_needing_finger(), wants);
}

TEST_F(FingerTest, NullWantedFingersIsAnError) {
  const std::int64_t dataid = add_item(text("x"), text(kAesKeyHex), text(kIvHex), kNull);
  try {
    dq::get_dataid_needing_finger();
    FAIL() << "no error";
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "wanted_fingers of data id " + std::to_string(dataid) + " is null or missing");
  }
}

}  // namespace
