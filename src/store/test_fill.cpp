// The test fill of --testrun: fixed test nodes, one data item and the
// placements of its fingers.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "vellamesh/common/console.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/generate_database.h"

namespace vellamesh::generate_database {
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
  database_connection::transaction transaction(connection);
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
