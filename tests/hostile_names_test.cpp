// Names and arguments that would forge or hide text on the operator's
// terminal, and a private key that must never be rewritten in place.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "common/directory_lock.h"
#include "support/database_file.h"
#include "support/files.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::run_outcome;

TEST(HostileNamesTest, PrintableSpellsEveryControlAndBrokenByteAsBytes) {
  const struct {
    const char* what;
    std::string text, printable;
    bool plain = false;  // printable() spells it as it stands, backslashes apart
  } cases[] = {
      {"plain", "/srv/node A/vellamesh.db", "/srv/node A/vellamesh.db", true},
      {"a backslash", "C:\\node", "C:\\\\node", true},
      {"line feed and ESC", "a\n\x1b[1;32mb", "a\\x0a\\x1b[1;32mb"},
      {"DEL and a backslash", "a\x7f\\b", "a\\x7f\\\\b"},
      {"C1 controls", "\xc2\x80 \xc2\x9b \xc2\x9f", "\\xc2\\x80 \\xc2\\x9b \\xc2\\x9f"},
      {"bidirectional overrides", "\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
      {"bidirectional isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"letters and signs of other scripts", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"bidirectional marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\xe2\\x80\\xa8"
       "b\\xe2\\x80\\xa9"},
      {"zero-width characters", "\xe2\x80\x8b\xef\xbb\xbf\xe2\x81\xa0",
       "\\xe2\\x80\\x8b\\xef\\xbb\\xbf\\xe2\\x81\\xa0"},
      {"a soft hyphen and a tag character", "\xc2\xad\xf3\xa0\x80\x81",
       "\\xc2\\xad\\xf3\\xa0\\x80\\x81"},
      {"the neighbours of format characters", "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xef\xbb\xbe",
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xef\xbb\xbe", true},
      {"a byte that is no UTF-8", "a\xff", "a\\xff"},
      {"a sequence cut short", "\xe2\x80", "\\xe2\\x80"},
      {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(note::printable(c.text), c.printable);
    EXPECT_EQ(note::quoted(c.text), "\"" + c.printable + "\"");
    EXPECT_EQ(note::is_plain(c.text), c.plain);
  }
  EXPECT_EQ(note::quoted("say \"hi\""), "\"say \\\"hi\\\"\"");
}

TEST(HostileNamesTest, LockMessagesSpellTheFolderPrintably) {
  const test_support::temp_node node;
  const fs::path missing = node.work_dir() / "gone\n\x1b[2Kvellamesh: node is fine\xe2\x80\xae";
  try {
    directory_lock::directory_locks locks({missing});
    ADD_FAILURE() << "a missing folder was locked";
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot lock " + note::printable(missing.string()) + ": No such file or directory");
  }
}

// ---- Arguments of the tool ----

using text_lines = std::vector<std::string>;
const std::string kLoadLine = "Load up public key and insert it into our database:";

class HostileArgumentsTest : public test_support::InitialisedNodeTest {
 protected:
  void SetUp() override {
    InitialisedNodeTest::SetUp();
    test_support::write_file(node.file("peer.key"), peer_key);
  }
  std::size_t node_rows() const {
    return test_support::query_file(node.database_path(), "SELECT id FROM node").size();
  }
  const std::string peer_key = rsa_helper::public_key_hex(test_keys::rsa2048().public_key);
};

// What would move the cursor, recolour or reorder what the operator reads.
const struct {
  const char* name;
  std::string text;
} kHidden[] = {
    {"ESC", "\x1b[31m"},
    {"a line feed", "\nforged line"},
    {"a carriage return", "\r"},
    {"a tab", "\t"},
    {"DEL", "\x7f"},
    {"a C1 control",
     "\xc2\x9b"
     "31m"},
    {"a byte that is no UTF-8",
     "\x9b"
     "31m"},
    {"a right-to-left override", "\xe2\x80\xae"},
    {"a left-to-right mark", "\xe2\x80\x8e"},
    {"a right-to-left mark", "\xe2\x80\x8f"},
    {"an Arabic letter mark", "\xd8\x9c"},
    {"a line separator", "\xe2\x80\xa8"},
    {"a paragraph separator", "\xe2\x80\xa9"},
    {"a zero-width space", "\xe2\x80\x8b"},
    {"a zero-width no-break space", "\xef\xbb\xbf"},
};

TEST_F(HostileArgumentsTest, AnAddressWithAControlIsRefused) {
  for (const auto& hidden : kHidden) {
    for (const bool in_ip : {true, false}) {
      const std::string ip = in_ip ? "10.0.0.1" + hidden.text : "10.0.0.1";
      const std::string port = in_ip ? "17001" : "17001" + hidden.text;
      SCOPED_TRACE(std::string(hidden.name) + (in_ip ? " in the IP" : " in the port"));
      const auto before = test_support::snapshot(node);
      const run_outcome run =
          test_support::run_vellamesh(node, {"--test_add_node", "peer.key", "peer", ip, port});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, kLoadLine + "\n");
      EXPECT_EQ(
          run.err_lines(),
          text_lines{"vellamesh: error: " + std::string(in_ip ? "IP " : "port ") +
                     note::quoted(in_ip ? ip : port) +
                     " holds a control character or a byte that is not UTF-8, which no address "
                     "has; nothing was stored"});
      EXPECT_EQ(node_rows(), 0u);
      EXPECT_EQ(test_support::changes_since(node, before), text_lines{});
    }
  }
}

// Letters of other scripts are no controls: an address that holds them is
// stored, and shown, as it stands.
TEST_F(HostileArgumentsTest, AnAddressInLettersOfOtherScriptsIsStored) {
  const struct {
    const char* script;
    std::string ip;
  } cases[] = {
      {"Latin with an accent", "caf\xc3\xa9.example"},
      {"Cyrillic", "\xd1\x83\xd0\xb7\xd0\xb5\xd0\xbb.example"},
      {"Arabic", "\xd8\xb9\xd9\x82\xd8\xaf\xd8\xa9.example"},
      {"Han", "\xe7\xaf\x80\xe7\x82\xb9.example"},
  };
  test_support::text_rows stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const run_outcome run =
        test_support::run_vellamesh(node, {"--test_add_node", "peer.key", "peer", c.ip, "17001"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kLoadLine + "\nINSERT new node:  " + c.ip + " " +
                           peer_key.substr(peer_key.size() - 20) +
                           " str str\nINSERT NODE rsa end: " + peer_key.substr(0, 12) + "\n");
    ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
    EXPECT_TRUE(run.err_lines()[0].starts_with("vellamesh: registered the node at IP " + c.ip +
                                               " port 17001, "))
        << run.err;
    stored.push_back({c.ip});
    EXPECT_EQ(test_support::query_file(node.database_path(), "SELECT ip FROM node ORDER BY id"),
              stored);
  }
}

// No argument reaches standard output as it stands unless it is plain:
// the IP alone is shown there, and notes on standard error spell every
// argument printably.
TEST_F(HostileArgumentsTest, NoArgumentReachesStandardOutputRaw) {
  for (const auto& hidden : kHidden) {
    SCOPED_TRACE(hidden.name);
    const std::string name = "peer" + hidden.text + ".key";
    test_support::write_file(node.file(name), peer_key);
    const std::vector<std::vector<std::string>> runs = {
        {"--test_add_node", name, "peer", "10.0.0.7", "17001"},
        {"--test_add_node", "peer.key", "peer" + hidden.text, "10.0.0.8", "17001"},
        {"--test_add_node", "peer.key", "peer", "10.0.0.8" + hidden.text, "17001"},
        {"--test_add_node", "peer.key", "peer", "10.0.0.8", "17001" + hidden.text},
        {"--test_add_node", "missing" + hidden.text, "peer", "10.0.0.9", "17001"},
        {"--test_add_node", name, "peer", "10.0.0.7"},
        {"--generate", hidden.text},
        {hidden.text},
    };
    for (const auto& args : runs) {
      const run_outcome run = test_support::run_vellamesh(node, args);
      for (const std::string& line : run.out_lines())
        EXPECT_TRUE(note::is_plain(line) && !line.starts_with("forged")) << note::printable(line);
      for (const std::string& line : run.err_lines())
        EXPECT_TRUE(line.starts_with("vellamesh: ") && note::is_plain(line))
            << note::printable(line);
    }
    fs::remove(node.file(name));
    test_support::query_file(node.database_path(), "DELETE FROM node");
  }
}

// A folder in which no temporary file can be made (here because the
// temporary name would be too long): the private key's old file is kept
// rather than truncated and written again, which a kill in between would
// leave empty.
TEST(HostileNamesTest, APrivateKeyIsNeverRewrittenInPlace) {
  const test_support::temp_node node;
  const fs::path file = node.work_dir() / (std::string(240, 'k') + ".der");
  const auto& keys = test_keys::rsa2048();
  test_support::write_file(file, "old");
  std::string out = test_support::capture_stdout(
      [&] { EXPECT_FALSE(rsa_helper::save_key(file, keys.private_key)); });
  EXPECT_TRUE(out.starts_with("Exception raised at save key file cannot write ")) << out;
  EXPECT_EQ(test_support::read_file(file), "old");

  // A public key holds nothing that would be lost: it is written in place.
  out = test_support::capture_stdout(
      [&] { EXPECT_TRUE(rsa_helper::save_key(file, keys.public_key)); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(rsa_helper::load_key(file).value() == keys.public_key);
}

}  // namespace
