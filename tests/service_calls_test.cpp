// The calls the node's other programs build on: the node list, a new owned
// item, the address records and their receiving side, all printing nothing;
// through a node handle, and through the free calls where they differ.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "vellamesh/cryptography/encryption.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/node.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/database_query.h"
#include "store/source.h"
#include "support/files.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
namespace fs = std::filesystem;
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
  std::vector<dq::node_record> nodes;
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

// ---- Each handle member against its free call on one node ----

// Results as text, so that a table of calls of many types compares alike.
std::string shown(std::int64_t v) { return std::to_string(v); }
std::string shown(std::uint64_t v) { return std::to_string(v); }
std::string shown(bool v) { return v ? "true" : "false"; }
std::string shown(const std::string& v) { return "\"" + v + "\""; }
std::string shown(const dq::node_info& v) { return v.ip + "|" + v.port + "|" + v.pubkey; }
// A handle's node record shows as the free call's row: its extra columns
// are checked on their own below.
std::string shown(const dq::node_row& v) {
  return shown(v.id) + "|" + v.ip + "|" + v.port + "|" + v.pubkey;
}
std::string shown(const dq::node_record& v) {
  return shown(dq::node_row{v.id, v.ip, v.port, v.pubkey});
}
std::string shown(const dq::link_data& v) { return v.name + "|" + v.originalfilename; }
std::string shown(const dq::owned_link_data& v) {
  return v.name + "|" + v.originalfilename + "|" + v.key + "|" + v.iv;
}
std::string shown(const dq::stale_finger& v) {
  return shown(v.id) + "|" + shown(v.nodeid) + "|" + shown(v.dataid) + "|" + shown(v.data_version) +
         "|" + shown(v.item_data_version);
}
std::string shown(const dq::address_record& v) {
  return shown(v.id) + "|" + v.digest + "|" + v.encrypted_address + "|" + shown(v.dataid) + "|" +
         v.ip + "|" + v.port + "|" + v.pubkey;
}
template <class T>
std::string shown(const std::optional<T>& v) {
  return v ? "some " + shown(*v) : "none";
}
template <class T>
std::string shown(const std::vector<T>& v) {
  std::string out = "[";
  for (const T& item : v) out += shown(item) + ";";
  return out + "]";
}

// What a call gave: its result, or the code of its failure.
template <class Fn>
std::string outcome(Fn fn) {
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return "done";
    } else {
      return shown(fn());
    }
  } catch (const common::Error& e) {
    return "error " + std::string(common::to_string(e.code()));
  }
}

struct pair_case {
  const char* name;
  std::function<std::string()> free_call;
  std::function<std::string(const vellamesh::node&)> member;
  // Columns ("table.column") that a call fills by the clock or by chance:
  // compared as set or not.
  std::vector<std::string> by_chance = {};
};

void PrintTo(const pair_case& c, std::ostream* out) { *out << c.name; }

// The node every case starts from: itself, a validated peer and one never
// reached; an owned item newer than its two fingers; a stored item, its
// publisher's folder, and files under the data folder.
constexpr const char* kSeed[] = {
    "UPDATE node SET last_connection_unixtime = '2026-01-01 10:00:00' WHERE id = 1",
    "INSERT INTO node (ip, port, pubkey, connection_tries, connection_fails, "
    "last_connection_unixtime) VALUES ('10.0.0.2', '4002', 'peer-key', 3, 1, '2026-01-02 "
    "11:00:00')",
    "INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.3', '4003', 'k3')",
    "UPDATE data_owned SET data_version = 2",
    "INSERT INTO data_shared (name, originalfilename, pubkey) VALUES ('s', 's.txt', 'pub-x')",
    "INSERT INTO folder (pubkey) VALUES ('pub-x')",
};

class HandleMatchesFreeCallTest : public ServiceCallsTest,
                                  public ::testing::WithParamInterface<pair_case> {
 protected:
  void SetUp() override {
    ServiceCallsTest::SetUp();
    test_support::write_file(node.file("config.json"),
                             "{\n\"ip\": \"10.0.0.1\",\n\"port\": 4001\n}\n");
    capture_stdout([&] {
      db::insert("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '4001', ?)",
                 {own_pub_hex});
      dq::insert_data_owned("a", "a.txt");
      // One commit: each costs the disk a sync.
      auto connection = db::get_connection();
      connection.run("BEGIN");
      for (const char* statement : kSeed) connection.run(statement);
      connection.run("COMMIT");
      dq::place_finger(2, 1);
      dq::place_finger(3, 1);
    });
    // The free calls read ./data/ of the working directory, a handle the
    // node folder's data/.
    for (const fs::path& data : {node.work_dir() / "data", node.program_dir() / "data"}) {
      fs::create_directories(data / "local");
      fs::create_directories(data / "1");
      test_support::write_file(data / "local" / "own.bin", std::string(10, 'o'));
      test_support::write_file(data / "1" / "stored.bin", std::string(7, 's'));
    }
    ASSERT_FALSE(fs::exists(wal())) << "a connection is still open";
    fs::copy_file(node.database_path(), seed());
  }

  fs::path seed() const { return node.work_dir() / "seed.db"; }
  fs::path wal() const { return node.program_dir() / "vellamesh.db-wal"; }

  // Every row of every table, the chance columns as set or not.
  static std::vector<std::string> rows(const std::vector<std::string>& by_chance) {
    auto connection = db::get_connection();
    std::vector<std::string> out;
    for (const std::string table :
         {"node", "data_owned", "data_shared", "finger", "address", "folder", "rsa"}) {
      std::vector<std::string> columns;
      for (const auto& info : connection.run("PRAGMA table_info(" + table + ")"))
        columns.push_back(std::get<std::string>(info.at(1)));
      for (const auto& row : connection.run("SELECT * FROM " + table + " ORDER BY rowid")) {
        std::string line = table;
        for (std::size_t i = 0; i < row.size(); ++i) {
          const bool chance =
              std::ranges::find(by_chance, table + "." + columns[i]) != by_chance.end();
          line += "|" + (chance ? std::string(common::is_null(row[i]) ? "null" : "set")
                                : common::display(row[i]));
        }
        out.push_back(line);
      }
    }
    return out;
  }
};

TEST_P(HandleMatchesFreeCallTest, SameResultSameRowsAndNothingPrinted) {
  const pair_case& c = GetParam();
  std::string by_free_call;
  both_streams([&] { by_free_call = c.free_call(); });
  const auto rows_after_free_call = rows(c.by_chance);
  // The same node again, for the handle.
  ASSERT_FALSE(fs::exists(wal()));
  fs::copy_file(seed(), node.database_path(), fs::copy_options::overwrite_existing);
  const auto service =
      vellamesh::node::open(node.program_dir(), {.config_file = node.file("config.json")});
  std::string by_member;
  EXPECT_EQ(both_streams([&] { by_member = c.member(service); }), "");
  EXPECT_EQ(by_member, by_free_call);
  EXPECT_EQ(rows(c.by_chance), rows_after_free_call);
}

using node_ref = const vellamesh::node&;

std::string own_key() { return rsa_helper::public_key_hex(test_keys::rsa2048().public_key); }

// A handle's node record as the free call's node_info.
std::optional<dq::node_info> as_info(const std::optional<dq::node_record>& row) {
  if (!row) return std::nullopt;
  return dq::node_info{row->ip, row->port, row->pubkey};
}

// A peer drawn from those that are not the node itself.
std::string drawn_peer(std::optional<std::int64_t> id) {
  return id && (*id == 2 || *id == 3) ? "a peer" : shown(id);
}
std::string drawn_finger(std::optional<std::int64_t> id) {
  return id && (*id == 1 || *id == 2) ? "a finger" : shown(id);
}

// The first finger's address record, as the peer holding it opens it.
std::optional<dq::node_info> opened_first_record(
    const std::function<std::optional<dq::node_info>(const dq::address_record&,
                                                     const CipherHelper&)>& open) {
  const auto item = dq::get_link_data_by_name("a");
  return open(dq::get_address_records(1).at(0),
              CipherHelper(hex::decode_secret(item->key), hex::decode(item->iv)));
}

const std::vector<pair_case>& pair_cases() {
  static const std::vector<pair_case> cases = {
      // The node registry.
      {"nodes", [] { return outcome([] { return dq::get_nodes(); }); },
       [](node_ref n) { return outcome([&] { return n.nodes(); }); }},
      {"nodes_page",
       [] {
         auto all = dq::get_nodes();
         return shown(std::vector<dq::node_row>(all.begin() + 1, all.begin() + 2));
       },
       [](node_ref n) { return outcome([&] { return n.nodes(1, 1); }); }},
      {"node_data", [] { return outcome([] { return dq::get_node_data(2); }); },
       [](node_ref n) { return outcome([&] { return as_info(n.node_data(2)); }); }},
      {"node_data_missing", [] { return outcome([] { return dq::get_node_data(99); }); },
       [](node_ref n) { return outcome([&] { return as_info(n.node_data(99)); }); }},
      {"random_validated_node", [] { return outcome([] { return dq::get_random_node_id(); }); },
       [](node_ref n) { return outcome([&] { return n.random_node_id(); }); }},
      {"random_node", [] { return drawn_peer(dq::get_random_node_id(false)); },
       [](node_ref n) { return drawn_peer(n.random_node_id(false)); }},
      {"node_exists",
       [] { return outcome([] { return dq::node_exists("10.0.0.2", "4002", "peer-key"); }); },
       [](node_ref n) {
         return outcome([&] { return n.node_exists("10.0.0.2", "4002", "peer-key"); });
       }},
      {"node_exists_not",
       [] { return outcome([] { return dq::node_exists("10.0.0.2", "4002", "k3"); }); },
       [](node_ref n) { return outcome([&] { return n.node_exists("10.0.0.2", "4002", "k3"); }); }},
      {"nodeid", [] { return outcome([] { return dq::get_nodeid("10.0.0.3", "4003", "k3"); }); },
       [](node_ref n) { return outcome([&] { return n.nodeid("10.0.0.3", "4003", "k3"); }); }},
      {"update_node_quality_fail",
       [] { return outcome([] { dq::update_node_quality(3, false); }); },
       [](node_ref n) { return outcome([&] { n.update_node_quality(3, false); }); }},
      {"update_node_quality_success",
       [] { return outcome([] { dq::update_node_quality(3, true); }); },
       [](node_ref n) { return outcome([&] { n.update_node_quality(3, true); }); },
       {"node.last_connection_unixtime"}},
      // The data catalogue.
      {"add_owned_item",
       [] { return outcome([] { return dq::insert_data_owned("b", "b.txt"); }); },
       [](node_ref n) { return outcome([&] { return n.add_owned_item("b", "b.txt"); }); },
       {"data_owned.key", "data_owned.iv"}},
      {"add_owned_item_twice",
       [] { return outcome([] { return dq::insert_data_owned("a", "b.txt"); }); },
       [](node_ref n) { return outcome([&] { return n.add_owned_item("a", "b.txt"); }); }},
      {"owned_item", [] { return outcome([] { return dq::get_link_data_by_name("a"); }); },
       [](node_ref n) { return outcome([&] { return n.owned_item("a"); }); }},
      {"link_data_by_name", [] { return outcome([] { return dq::get_link_data_by_name("a"); }); },
       [](node_ref n) { return outcome([&] { return n.link_data_by_name("a"); }); }},
      {"link_data_by_name_and_rsapub",
       [] { return outcome([] { return dq::get_link_data_by_name_and_rsapub("s", "pub-x"); }); },
       [](node_ref n) {
         return outcome([&] { return n.link_data_by_name_and_rsapub("s", "pub-x"); });
       }},
      {"link_dataid_by_name",
       [] { return outcome([] { return dq::get_link_dataid_by_name("a"); }); },
       [](node_ref n) { return outcome([&] { return n.link_dataid_by_name("a"); }); }},
      {"link_data_by_dataid", [] { return outcome([] { return dq::get_link_data_by_dataid(1); }); },
       [](node_ref n) { return outcome([&] { return n.link_data_by_dataid(1); }); }},
      {"random_local_data_id",
       [] { return outcome([] { return dq::get_random_local_data_id(); }); },
       [](node_ref n) { return outcome([&] { return n.random_local_data_id(); }); }},
      {"wanted_fingers", [] { return outcome([] { return dq::get_wanted_fingers(1); }); },
       [](node_ref n) { return outcome([&] { return n.wanted_fingers(1); }); }},
      {"delete_owned_data", [] { return outcome([] { return dq::delete_owned_data("a"); }); },
       [](node_ref n) { return outcome([&] { return n.delete_owned_data("a"); }); }},
      {"delete_owned_data_missing",
       [] { return outcome([] { return dq::delete_owned_data("z"); }); },
       [](node_ref n) { return outcome([&] { return n.delete_owned_data("z"); }); }},
      {"originalfilename_from_data",
       [] { return outcome([&] { return dq::get_originalfilename_from_data("a", own_key()); }); },
       [](node_ref n) {
         return outcome([&] { return n.originalfilename_from_data("a", own_key()); });
       }},
      {"insert_data_shared",
       [] { return outcome([] { dq::insert_data_shared("t", "t.txt", "pub-y"); }); },
       [](node_ref n) { return outcome([&] { n.insert_data_shared("t", "t.txt", "pub-y"); }); }},
      {"insert_data_shared_twice",
       [] { return outcome([] { dq::insert_data_shared("s", "t.txt", "pub-x"); }); },
       [](node_ref n) { return outcome([&] { n.insert_data_shared("s", "t.txt", "pub-x"); }); }},
      {"folder_own", [] { return outcome([] { return dq::get_folder(own_key()); }); },
       [](node_ref n) { return outcome([&] { return n.folder(own_key()); }); }},
      {"folder_known", [] { return outcome([] { return dq::get_folder("pub-x"); }); },
       [](node_ref n) { return outcome([&] { return n.folder("pub-x"); }); }},
      {"folder_new", [] { return outcome([] { return dq::get_folder("pub-new"); }); },
       [](node_ref n) { return outcome([&] { return n.folder("pub-new"); }); }},
      {"shared_files_size", [] { return outcome([] { return dq::get_shared_files_size(); }); },
       [](node_ref n) { return outcome([&] { return n.shared_files_size(); }); }},
      {"owned_files_size", [] { return outcome([] { return dq::get_owned_files_size(); }); },
       [](node_ref n) { return outcome([&] { return n.owned_files_size(); }); }},
      // Fingers.
      {"place_finger",
       [] { return outcome([] { return dq::place_finger(1, 1); }); },
       [](node_ref n) { return outcome([&] { return n.place_finger(1, 1); }); },
       {"address.digest"}},
      {"place_finger_held", [] { return outcome([] { return dq::place_finger(2, 1); }); },
       [](node_ref n) { return outcome([&] { return n.place_finger(2, 1); }); }},
      {"place_finger_no_node", [] { return outcome([] { return dq::place_finger(99, 1); }); },
       [](node_ref n) { return outcome([&] { return n.place_finger(99, 1); }); }},
      {"node_from_finger", [] { return outcome([] { return dq::get_node_from_finger(2); }); },
       [](node_ref n) { return outcome([&] { return n.node_from_finger(2); }); }},
      {"node_from_finger_missing",
       [] { return outcome([] { return dq::get_node_from_finger(9); }); },
       [](node_ref n) { return outcome([&] { return n.node_from_finger(9); }); }},
      {"fingers_node_id", [] { return outcome([] { return dq::get_fingers_node_id(1); }); },
       [](node_ref n) { return outcome([&] { return n.fingers_node_id(1); }); }},
      {"number_of_fingers", [] { return outcome([] { return dq::get_number_of_fingers(1); }); },
       [](node_ref n) { return outcome([&] { return n.number_of_fingers(1); }); }},
      {"all_fingers", [] { return outcome([] { return dq::get_all_fingers(1); }); },
       [](node_ref n) { return outcome([&] { return n.all_fingers(1); }); }},
      {"finger_id", [] { return outcome([] { return dq::get_finger_id(3, 1); }); },
       [](node_ref n) { return outcome([&] { return n.finger_id(3, 1); }); }},
      {"update_finger_quality_fail",
       [] { return outcome([] { dq::update_finger_quality(1, false); }); },
       [](node_ref n) { return outcome([&] { n.update_finger_quality(1, false); }); }},
      {"update_finger_quality_success",
       [] { return outcome([] { dq::update_finger_quality(1, true); }); },
       [](node_ref n) { return outcome([&] { n.update_finger_quality(1, true); }); },
       {"finger.last_connection_unixtime"}},
      {"random_finger_id", [] { return drawn_finger(dq::get_random_finger_id()); },
       [](node_ref n) { return drawn_finger(n.random_finger_id()); }},
      {"stale_data_fingers", [] { return outcome([] { return dq::get_stale_data_fingers(); }); },
       [](node_ref n) { return outcome([&] { return n.stale_data_fingers(); }); }},
      {"delete_fingers", [] { return outcome([] { return dq::delete_fingers("a"); }); },
       [](node_ref n) { return outcome([&] { return n.delete_fingers("a"); }); }},
      {"dataid_needing_finger",
       [] { return outcome([] { return dq::get_dataid_needing_finger(); }); },
       [](node_ref n) { return outcome([&] { return n.dataid_needing_finger(); }); }},
      // Address records and the node's key.
      {"add_address",
       [] { return outcome([] {
              dq::add_address(1, "10.0.0.4", "4004", "k4", {1, 2}, "ab");
            }); },
       [](node_ref n) {
         return outcome([&] { n.add_address(1, "10.0.0.4", "4004", "k4", {1, 2}, "ab"); });
       }},
      {"address_records", [] { return outcome([] { return dq::get_address_records(1); }); },
       [](node_ref n) { return outcome([&] { return n.address_records(1); }); }},
      {"encrypted_addresses", [] { return outcome([] { return dq::get_encrypted_addresses(1); }); },
       [](node_ref n) { return outcome([&] { return n.encrypted_addresses(1); }); }},
      {"open_address_record",
       [] {
         return outcome([] {
           return opened_first_record([](const auto& record, const auto& cipher) {
             return dq::open_address_record(record, cipher, test_keys::rsa2048().public_key);
           });
         });
       },
       [](node_ref n) {
         return outcome([&] {
           return opened_first_record([&](const auto& record, const auto& cipher) {
             return n.open_address_record(record, cipher, test_keys::rsa2048().public_key);
           });
         });
       }},
      {"public_key", [] { return outcome([] { return dq::first_rsa_public_key_hex(); }); },
       [](node_ref n) { return outcome([&] { return n.public_key(); }); }},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryMember, HandleMatchesFreeCallTest, ::testing::ValuesIn(pair_cases()),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- What the handle adds to the free calls' rows and checks ----

TEST_F(ServiceCallsTest, NodeRecordsCarryTheConnectionRecordAndComeInPages) {
  const auto service = handle();
  for (int i = 1; i <= 5; ++i)
    db::insert("INSERT INTO node (ip, port, pubkey) VALUES (?, '1', 'k')",
               {"10.0.0." + std::to_string(i)});
  db::update("DELETE FROM node WHERE id = 3");
  db::update(
      "UPDATE node SET connection_tries = NULL, last_connection_unixtime = NULL WHERE id = 5");
  db::update("UPDATE node SET last_connection_unixtime = 1700000000 WHERE id = 4");
  service.update_node_quality(2, true);
  service.update_node_quality(2, false);
  service.update_node_quality(1, false);

  const auto all = service.nodes();
  ASSERT_EQ(all.size(), 4u);
  const auto stamp = std::get<std::string>(
      *db::query_one("SELECT last_connection_unixtime FROM node WHERE id = 2"));
  const struct {
    std::int64_t id, tries, fails;
    std::string last;
  } expected[] = {{1, 1, 1, ""}, {2, 2, 1, stamp}, {4, 0, 0, "1700000000"}, {5, 0, 0, ""}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].id, expected[i].id);
    EXPECT_EQ(all[i].connection_tries, expected[i].tries);
    EXPECT_EQ(all[i].connection_fails, expected[i].fails);
    EXPECT_EQ(all[i].last_connection_unixtime, expected[i].last);
    const auto one = service.node_data(all[i].id);
    ASSERT_TRUE(one);
    EXPECT_EQ(shown(*one) + one->last_connection_unixtime,
              shown(all[i]) + all[i].last_connection_unixtime);
  }
  EXPECT_EQ(stamp.size(), std::string("YYYY-MM-DD HH:MM:SS").size());

  // Pages of two, each after the last id read, end in an empty page.
  std::vector<std::int64_t> paged;
  std::int64_t after = 0;
  for (auto page = service.nodes(after, 2); !page.empty(); page = service.nodes(after, 2)) {
    EXPECT_LE(page.size(), 2u);
    for (const auto& row : page) paged.push_back(row.id);
    after = page.back().id;
  }
  EXPECT_EQ(paged, (std::vector<std::int64_t>{1, 2, 4, 5}));
  EXPECT_TRUE(service.nodes(0, 0).empty());
  EXPECT_EQ(service.nodes(2, SIZE_MAX).size(), 2u);
}

TEST_F(ServiceCallsTest, HandleRefusesAnEmptyAddressOrNameThatTheFreeCallsStore) {
  const auto service = handle();
  const std::string peer = rsa_helper::public_key_hex(test_keys::other2048().public_key);
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"a peer without an ip", [&] { service.register_peer(peer, "", "4002"); }},
      {"a peer without a port", [&] { service.register_peer(peer, "10.0.0.2", ""); }},
      {"an owned item without a name", [&] { service.add_owned_item("", "a.txt"); }},
      {"a stored item without a name", [&] { service.insert_data_shared("", "a.txt", "pub"); }},
      {"an address without an ip", [&] { service.add_address(1, "", "4002", "k", {}, "ab"); }},
      {"an address without a port", [&] { service.add_address(1, "10.0.0.2", "", "k", {}, "ab"); }},
  };
  const auto counts = [] {
    return shown(dq::get_nodes()) + shown(dq::get_all_fingers(1)) +
           common::display(
               *db::query_one("SELECT (SELECT COUNT(*) FROM data_owned) + (SELECT "
                              "COUNT(*) FROM data_shared) + (SELECT COUNT(*) FROM address)"));
  };
  const std::string before = counts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "stored";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.code(), common::ErrorCode::bad_input);
    }
  }
  EXPECT_EQ(counts(), before);
  // The free calls store what they are given.
  capture_stdout([] { dq::insert_node("", "", "k"); });
  EXPECT_EQ(dq::insert_data_owned("", "a.txt"), 1);
  dq::insert_data_shared("", "a.txt", "pub");
  EXPECT_EQ(dq::get_nodeid("", "", "k"), 1);
}

// Two nodes, each from eight threads, through the calls a service adds to
// registering and placing: every answer about a thread's own rows is right,
// and every row lands in its own node.
TEST_F(ServiceCallsTest, TwoNodesServeTheServiceCallsFromSixteenThreads) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 3;
  test_support::temp_node other(false);
  node.deactivate();
  other.activate();
  other.create_database();
  capture_stdout(
      [] { dq::set_rsa(test_keys::other2048().private_key, test_keys::other2048().public_key); });
  other.deactivate();
  node.activate();
  const vellamesh::node nodes[] = {handle(), vellamesh::node::open(other.program_dir())};
  const std::string peer_key = rsa_helper::public_key_hex(test_keys::other2048().public_key);
  std::atomic<int> wrong{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const vellamesh::node& service = nodes[t % 2];
        const auto expect = [&](bool right) {
          if (!right) wrong.fetch_add(1);
        };
        try {
          for (int i = 0; i < kRounds; ++i) {
            const std::string name = std::to_string(t) + "-" + std::to_string(i);
            const std::string publisher = "pub-" + name;
            const auto peer = service.register_peer(
                peer_key, "10." + std::to_string(t % 2) + "." + std::to_string(t),
                std::to_string(i));
            const std::int64_t item = service.add_owned_item(name, "f");
            const std::int64_t finger = service.place_finger(peer.id, item);
            service.update_finger_quality(finger, i % 2 == 0);
            service.update_node_quality(peer.id, i % 2 == 0);
            service.insert_data_shared(name, "f", publisher);
            expect(service.number_of_fingers(item) == 1);
            expect(service.all_fingers(item) == std::vector<std::int64_t>{finger});
            expect(service.node_from_finger(finger) == peer.id);
            expect(service.finger_id(peer.id, item) == finger);
            expect(service.link_dataid_by_name(name) == item);
            expect(service.link_data_by_name_and_rsapub(name, publisher).has_value());
            expect(service.address_records(item).size() == 1);
            expect(service.node_data(peer.id)->connection_tries == 1);
            const std::string folder = service.folder(publisher);
            expect(folder == service.folder(publisher) && folder != "local" && folder != "error");
            expect(service.nodes(0, 5).size() <= 5);
            service.stale_data_fingers();
            service.dataid_needing_finger();
            service.random_finger_id();
            expect(service.delete_fingers(name));
            expect(service.number_of_fingers(item) == 0);
          }
        } catch (const common::Error& e) {
          const std::lock_guard lock(mutex);
          failures.push_back(e.what());
        }
      });
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(wrong.load(), 0);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    const auto& service = nodes[n];
    const std::size_t rows = kThreads / 2 * kRounds;
    const auto peers = service.nodes();
    EXPECT_EQ(peers.size(), rows);
    for (const auto& peer : peers)
      EXPECT_TRUE(peer.ip.starts_with("10." + std::to_string(n) + "."));
    for (const char* table : {"data_owned", "data_shared", "folder", "address"})
      EXPECT_EQ(common::display(*db::query_one(db::source{service.database_file(), "", nullptr},
                                               std::string("SELECT COUNT(*) FROM ") + table)),
                std::to_string(rows))
          << table;
  }
}

// A folder, nothing, or a file that is no database in the database's place,
// from node::open and from a call on a handle opened before.
TEST_F(ServiceCallsTest, OneConditionIsOneCodeFromEveryEntry) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> put;
    common::ErrorCode code;
    int engine_code;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, common::ErrorCode::not_found, 0},
      {"a folder", [](const fs::path& db) { fs::create_directory(db); },
       common::ErrorCode::not_found, 0},
      {"a text file",
       [](const fs::path& db) { test_support::write_file(db, std::string(4096, 'x')); },
       common::ErrorCode::corrupt, SQLITE_NOTADB},
  };
  const fs::path database = node.database_path();
  const fs::path kept = node.work_dir() / "kept.db";
  const auto expect_code = [](const auto& c, const std::function<void()>& entry) {
    try {
      entry();
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_EQ(e.engine_code(), c.engine_code) << e.what();
    }
  };
  // What is in the database's place while `fn` runs.
  const auto with_in_place = [&](const auto& c, const std::function<void()>& fn) {
    fs::rename(database, kept);
    c.put(database);
    fn();
    fs::remove_all(database);
    fs::rename(kept, database);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    with_in_place(c, [&] { expect_code(c, [&] { vellamesh::node::open(node.program_dir()); }); });
    const auto service = handle();
    service.nodes();  // its connections are open on the node's file
    with_in_place(c, [&] {
      expect_code(c, [&] { service.nodes(); });
      expect_code(c, [&] {
        service.register_peer(rsa_helper::public_key_hex(test_keys::other2048().public_key),
                              "10.0.0.2", "1");
      });
    });
    EXPECT_NO_THROW(service.nodes()) << "the node's file back in its place";
  }
}

}  // namespace
