// place_finger: the placement that other programs of the node rely on.
#include <gtest/gtest.h>

#include <functional>

#include "support/rows.h"
#include "support/temp_node.h"
#include "support/test_keys.h"
#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/database_query.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
using common::Row;
using common::Value;
using test_support::capture_stdout;
using test_support::integer;
using test_support::last_id;
using test_support::row_count;
using test_support::text;

const std::string kAesKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kIvHex = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const Value kNull;

std::string peer_key_hex() { return rsa_helper::public_key_hex(test_keys::other2048().public_key); }

// The node's own key pair, one peer node and one owned item.
class PlaceFingerTest : public test_support::DatabaseTest {
 public:
  void SetUp() override {
    DatabaseTest::SetUp();
    capture_stdout(
        [] { dq::set_rsa(test_keys::rsa2048().private_key, test_keys::rsa2048().public_key); });
    peer = add_node("10.0.0.7", "17001");
    item = add_item(text("photos"), text(kAesKeyHex), text(kIvHex));
  }
  static std::int64_t add_node(const std::string& ip, const std::string& port) {
    db::insert("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)", {ip, port, peer_key_hex()});
    return last_id("node");
  }
  static std::int64_t add_item(Value name, Value key, Value iv) {
    db::insert(
        "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) "
        "VALUES (?, 'holiday', ?, ?, 'owner')",
        {name, key, iv});
    return last_id("data_owned");
  }
  static std::vector<Row> rows_of(const std::string& query) { return db::query_all(query); }

  std::int64_t peer = 0;
  std::int64_t item = 0;
};

const char* const kFingerColumns =
    "SELECT nodeid, dataid, data_version, connection_tries, connection_fails, "
    "last_connection_unixtime FROM finger ORDER BY id";
// The digest is left out: each signature is checked on its own below.
const char* const kAddressColumns =
    "SELECT pubkey, ip, port, dataid, typeof(digest), encrypted_address FROM address ORDER BY id";

TEST_F(PlaceFingerTest, MakesTheRowsOfInsertFingerQuietlyAndReturnsTheFingerId) {
  capture_stdout([&] { dq::insert_finger(peer, item); });
  const auto by_insert_finger = std::pair(rows_of(kFingerColumns), rows_of(kAddressColumns));
  db::update("DELETE FROM finger");
  db::update("DELETE FROM address");

  std::int64_t id = 0;
  EXPECT_EQ(capture_stdout([&] { id = dq::place_finger(peer, item); }), "");
  EXPECT_EQ(id, last_id("finger"));
  EXPECT_EQ(dq::get_finger_id(peer, item), id);
  EXPECT_EQ(std::pair(rows_of(kFingerColumns), rows_of(kAddressColumns)), by_insert_finger);

  const auto digest = rows_of("SELECT digest FROM address");
  ASSERT_EQ(digest.size(), 1u);
  EXPECT_TRUE(rsa_helper::verify_address_digest(
      rsa_helper::_make_address_string("10.0.0.7", "17001", peer_key_hex()),
      std::get<common::Bytes>(digest[0][0]), test_keys::rsa2048().public_key));

  // The node holds its finger of the item: no second one, no second record.
  EXPECT_EQ(dq::place_finger(peer, item), id);
  EXPECT_EQ(row_count("finger"), 1);
  EXPECT_EQ(row_count("address"), 1);
}

TEST_F(PlaceFingerTest, AFailedPlacementIsAnErrorAndLeavesNoRow) {
  const struct {
    const char* what;
    std::function<std::pair<std::int64_t, std::int64_t>(PlaceFingerTest&)> make;
    std::string message_part;
  } cases[] = {
      {"no node", [](PlaceFingerTest& t) { return std::pair(std::int64_t{99}, t.item); },
       "no node with id 99"},
      {"no owned item", [](PlaceFingerTest& t) { return std::pair(t.peer, std::int64_t{42}); },
       "no owned item with data id 42"},
      {"empty key",
       [](PlaceFingerTest& t) {
         return std::pair(t.peer, add_item(text("e"), text(""), text(kIvHex)));
       },
       "no AES key for data id"},
      {"null key",
       [](PlaceFingerTest& t) {
         return std::pair(t.peer, add_item(text("n"), kNull, text(kIvHex)));
       },
       "no AES key for data id"},
      {"key not hex",
       [](PlaceFingerTest& t) {
         return std::pair(t.peer, add_item(text("x"), text("xyz"), text(kIvHex)));
       },
       "AES key of data id"},
      {"key of 10 bytes",
       [](PlaceFingerTest& t) {
         return std::pair(t.peer, add_item(text("s"), text("00112233445566778899"), text(kIvHex)));
       },
       "address record of data id"},
      {"address not UTF-8",
       [](PlaceFingerTest& t) { return std::pair(add_node("10.0.0.\xff", "1"), t.item); },
       "node ip is not valid UTF-8"},
      {"no key pair",
       [](PlaceFingerTest& t) {
         db::update("DELETE FROM rsa");
         return std::pair(t.peer, t.item);
       },
       "the node has no RSA key pair in the database"},
  };
  for (const auto& c : cases) {
    const auto [nodeid, dataid] = c.make(*this);
    std::string error;
    const std::string out = capture_stdout([&, nodeid = nodeid, dataid = dataid] {
      try {
        dq::place_finger(nodeid, dataid);
      } catch (const common::Error& e) {
        error = e.what();
      }
    });
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(out, "") << c.what;
    EXPECT_EQ(row_count("finger"), 0) << c.what;
    EXPECT_EQ(row_count("address"), 0) << c.what;
  }
}

TEST_F(PlaceFingerTest, AFailingAddressRowTakesTheFingerWithIt) {
  db::update(
      "CREATE TRIGGER refuse BEFORE INSERT ON address BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(dq::place_finger(peer, item), common::Error);
  EXPECT_EQ(row_count("finger"), 0);
  EXPECT_EQ(row_count("address"), 0);
}

}  // namespace
