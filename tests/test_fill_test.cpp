#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/keys.h"
#include "setup/setup.h"
#include "support/operator_notes.h"
#include "support/rows.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace fs = std::filesystem;
using common::Row;
using common::Value;
using test_support::capture_stdout;
using test_support::integer;
using test_support::NodeTest;
using test_support::row_count;
using test_support::run_outcome;
using test_support::run_vellamesh;
using test_support::text;

using text_lines = std::vector<std::string>;

const text_lines kNoNodeLines = {"", "#Error insert_finger() cannot find nodeid", ""};

// What the fill prints on tables that have never held rows.
text_lines fill_lines() {
  text_lines out = {"[generate_database] Testrun", "Insert some fake data in the database:",
                    "#get_link_data_by_dataid error, dataid: 2"};
  for (int i = 0; i < 6; ++i) out.insert(out.end(), kNoNodeLines.begin(), kNoNodeLines.end());
  out.push_back("dataid 1 has nof fingers: 1");
  out.push_back("dataid 2 has nof fingers: 3");
  return out;
}

std::vector<Row> finger_rows() {
  return db::query_all("SELECT nodeid, dataid FROM finger ORDER BY id");
}

std::vector<Row> expected_fingers(std::size_t n) {
  const std::vector<Row> all = {{integer(1), integer(2)}, {integer(3), integer(2)},
                                {integer(3), integer(3)}, {integer(3), integer(4)},
                                {integer(4), integer(1)}, {integer(4), integer(2)},
                                {integer(4), integer(3)}};
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The fill's fixed rows; the test key is the same in all three.
void expect_test_rows() {
  const auto nodes = db::query_all("SELECT id, ip, port, pubkey FROM node ORDER BY id");
  ASSERT_EQ(nodes.size(), 2u);
  const std::string key = common::as_text(nodes[0][3], "key");
  EXPECT_EQ(nodes[0], (Row{integer(1), text("127.0.0.1"), text("17001"), text(key)}));
  EXPECT_EQ(nodes[1], (Row{integer(2), text("127.0.0.1"), text("17002"), text(key)}));
  EXPECT_EQ(db::query_all("SELECT id, name, originalfilename, key, iv, pubkey FROM data_owned"),
            (std::vector<Row>{{integer(1), text("name"), text("file.txt"), text("xyz"), text("123"),
                               text(key)}}));
  // A 2048-bit SubjectPublicKeyInfo in key hex.
  EXPECT_EQ(key.size(), 588u);
  const rsa_helper::key parsed = rsa_helper::parse_public_key_hex(key);
  EXPECT_EQ(EVP_PKEY_get_bits(parsed.pkey.get()), 2048);
  EXPECT_EQ(rsa_helper::public_key_hex(parsed), key);
}

// An initialised node: tables, a stored key pair and config.json, so the
// initialisation after the fill only loads.
class FilledNodeTest : public NodeTest {
 protected:
  void SetUp() override {
    node.create_database();
    capture_stdout([] {
      database_query::set_rsa(test_keys::rsa2048().private_key, test_keys::rsa2048().public_key);
    });
    test_support::write_file(node.work_dir() / "config.json", std::string(setup::kDefaultConfig));
  }
};

TEST_F(FilledNodeTest, FillThenInitialisation) {
  const run_outcome run = run_vellamesh(node, {"--testrun"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            test_support::location_line(node.database_path(),
                                        rsa_helper::public_key_hex(test_keys::rsa2048().public_key),
                                        test_support::no_key_files_clause(node.work_dir())));
  text_lines expected = fill_lines();
  for (const char* line : {"[setup]", "Welcome to the vellamesh setup!", "setup: load RSA keys"})
    expected.push_back(line);
  EXPECT_EQ(run.out_lines(), expected);

  expect_test_rows();
  EXPECT_EQ(finger_rows(), expected_fingers(7));
  EXPECT_EQ(row_count("address"), 0);
  EXPECT_EQ(row_count("rsa"), 1);
}

TEST_F(FilledNodeTest, SecondFillFailsAndAddsNoRows) {
  ASSERT_EQ(run_vellamesh(node, {"--testrun"}).status, 0);
  const run_outcome again = run_vellamesh(node, {"--testrun"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out_lines(),
            (text_lines{"[generate_database] Testrun", "Insert some fake data in the database:"}));
  const text_lines err = test_support::lines(again.err);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(
      err[0].starts_with("vellamesh: error: database error: UNIQUE constraint failed: "
                         "data_owned.name"))
      << err[0];
  // The node rows of the failed transaction were rolled back with it.
  expect_test_rows();
  EXPECT_EQ(finger_rows(), expected_fingers(7));
  EXPECT_EQ(row_count("node"), 2);
}

TEST_F(NodeTest, FillOnAFreshInstallationStopsAtTheMissingKeyPair) {
  const run_outcome run = run_vellamesh(node, {"--testrun"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out_lines(),
            (text_lines{"[generate_database] Testrun", "Creating database:", "Creating tables:",
                        "Database created.", "Insert some fake data in the database:"}));
  EXPECT_EQ(run.err, "vellamesh: error: the node has no RSA key pair in the database\n");
  ASSERT_TRUE(fs::exists(node.database_path()));
  expect_test_rows();
  EXPECT_EQ(finger_rows(), expected_fingers(1));
  EXPECT_EQ(row_count("rsa"), 0);
  // The initialisation sequence did not run.
  EXPECT_FALSE(fs::exists(node.work_dir() / "config.json"));
}

}  // namespace
