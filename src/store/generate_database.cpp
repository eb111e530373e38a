#include "vellamesh/store/generate_database.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/fingers.h"

namespace vellamesh::generate_database {
namespace {

// The tables in the order they are created. CHAR columns have text affinity
// and INTEGER columns integer affinity; AUTOINCREMENT keeps keys from being
// reused after deletes.
constexpr std::array<std::string_view, 7> kTables = {
    "CREATE TABLE node ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ip CHAR DEFAULT NULL, "
    "port CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL, "
    "connection_tries INTEGER DEFAULT 0, "
    "connection_fails INTEGER DEFAULT 0, "
    "last_connection_unixtime INTEGER DEFAULT 0)",

    "CREATE TABLE data_owned ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name CHAR DEFAULT NULL, "
    "originalfilename CHAR DEFAULT NULL, "
    "key CHAR DEFAULT NULL, "
    "iv CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL, "
    "data_version INTEGER DEFAULT 1, "
    "wanted_fingers INTEGER DEFAULT 10, "
    "address_list CHAR DEFAULT NULL, "
    "address_list_epoc_time INTEGER DEFAULT 0, "
    "UNIQUE (name))",

    "CREATE TABLE data_shared ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name CHAR DEFAULT NULL, "
    "originalfilename CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL, "
    "data_version INTEGER DEFAULT 1, "
    "UNIQUE (name, pubkey))",

    "CREATE TABLE finger ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "nodeid INTEGER DEFAULT NULL, "
    "dataid INTEGER DEFAULT NULL, "
    "data_version INTEGER DEFAULT 1, "
    "connection_tries INTEGER DEFAULT 0, "
    "connection_fails INTEGER DEFAULT 0, "
    "last_connection_unixtime INTEGER DEFAULT 0)",

    "CREATE TABLE address ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "pubkey CHAR DEFAULT NULL, "
    "ip CHAR DEFAULT NULL, "
    "port CHAR DEFAULT NULL, "
    "dataid INTEGER DEFAULT NULL, "
    "digest CHAR DEFAULT NULL, "
    "encrypted_address CHAR DEFAULT NULL)",

    "CREATE TABLE folder ("
    "folderid INTEGER PRIMARY KEY AUTOINCREMENT, "
    "pubkey CHAR DEFAULT NULL)",

    "CREATE TABLE rsa ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "privkey CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL)",
};

// Indexes for the look-ups that would otherwise scan a whole table: an
// item's fingers (count, list, stale ones, delete, report), the finger of
// one node and item, a node by ip and port (and key), an item's address
// rows and a publisher's folder. An index keeps its entries of one key in
// ascending row id, so every look-up still yields its rows in table order.
constexpr std::array<std::string_view, 5> kIndexes = {
    "CREATE INDEX finger_dataid ON finger (dataid)",
    "CREATE INDEX finger_nodeid_dataid ON finger (nodeid, dataid)",
    "CREATE INDEX node_ip_port ON node (ip, port)",
    "CREATE INDEX address_dataid ON address (dataid)",
    "CREATE INDEX folder_pubkey ON folder (pubkey)",
};

}  // namespace

void create_software_database() {
  if (database_connection::database_exists())
    common::fatal("The database already exists.", common::kStatusDatabaseExists,
                  database_connection::get_database_file_path());
  console::print("Creating database:");
  // The file takes the database's name only once all seven tables exist,
  // so an interrupted creation leaves no database rather than a broken one.
  database_connection::NewDatabase database;
  console::print("Creating tables:");
  for (std::string_view table : kTables) database.connection().run(table);
  for (std::string_view index : kIndexes) database.connection().run(index);
  database.publish();
  console::print("Database created.");
}

void apply_startup_options(std::span<const std::string> args) {
  if (args.empty()) return;
  if (args[0] == "--testrun") {
    console::print("[generate_database] Testrun");
    test();
  } else if (args[0] == "--generate") {
    if (!database_connection::database_exists()) create_software_database();
  }
}

namespace {

// A fixed 2048-bit RSA public key in key hex (SubjectPublicKeyInfo, 294
// bytes, exponent 65537). It serves as both test nodes' key and as the test
// item's publisher key; nothing in the fill depends on its value.
constexpr std::string_view kTestPublicKey =
    "30820122300d06092a864886f70d01010105000382010f003082010a0282010100b1e2420228593d"
    "6790ff897eadc6ecfc92d8a5689cb890df80ca835d50abca11fe2b60b991da119af952441f680803"
    "af3401141b9aa678e90d04fa5490b8c4e7bdfa85a5e4960166044fea4682abb89c12052a93b56684"
    "e600ace7f899d20546136d05670e0d76600908fe16b77d3fb831aac9db4d2f7ac6912dab73cbaa68"
    "b7863c6084a4902ca62d304f9a6a30a0903d0ff36bd94e4a136eb39b2bfc1ad394eb9178372b8e8a"
    "97594461deffaf9a2088f14b912e500ce08e316362ec70b1950aa0768aff4dba409d6d1fb31c2bc6"
    "706fe9e8685dfc2e3b4c1b16ced5319c86bd17a1e184e96f5003514f8e4dcbfe52a786223f0a85f9"
    "5b6a1e9256445fd0ed0203010001";

// (node id, data id) of each test placement, in the order they are made.
// On fresh tables only nodes 1 and 2 and item 1 exist, so no placement gets
// as far as an address record: (1, 2) finds no item, the others no node.
constexpr std::array<std::pair<std::int64_t, std::int64_t>, 7> kTestPlacements = {{
    {1, 2},
    {3, 2},
    {3, 3},
    {3, 4},
    {4, 1},
    {4, 2},
    {4, 3},
}};

// The two test nodes and the test item, as one transaction: a second fill
// fails at the item's unique name and leaves no rows at all. The item's key
// and iv are placeholders that are not hexadecimal.
void insert_test_rows() {
  auto connection = database_connection::get_connection();
  database_connection::Transaction transaction(connection);
  const common::Params key = {std::string(kTestPublicKey)};
  connection.run("INSERT INTO  node (ip, port, pubkey) VALUES ('127.0.0.1', '17001', ? )", key);
  connection.run("INSERT INTO  node (ip, port, pubkey) VALUES ('127.0.0.1', '17002', ? )", key);
  connection.run(
      "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES(?, ?, ?, ?, ?)",
      {std::string("name"), std::string("file.txt"), std::string("xyz"), std::string("123"),
       std::string(kTestPublicKey)});
  transaction.commit();
}

}  // namespace

void test() {
  if (!database_connection::database_exists()) create_software_database();
  console::print("Insert some fake data in the database:");
  insert_test_rows();
  for (const auto& [nodeid, dataid] : kTestPlacements)
    database_query::insert_finger(nodeid, dataid);
  console::print("dataid 1 has nof fingers:", database_query::get_number_of_fingers(1));
  console::print("dataid 2 has nof fingers:", database_query::get_number_of_fingers(2));
}

}  // namespace vellamesh::generate_database
