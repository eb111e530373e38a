// Names that would forge or hide text on the operator's terminal, and a
// private key that must never be rewritten in place.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "common/directory_lock.h"
#include "support/files.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;

TEST(HostileNamesTest, PrintableSpellsEveryControlAndBrokenByteAsBytes) {
  const struct {
    const char* what;
    std::string text, printable;
  } cases[] = {
      {"plain", "/srv/node A/vellamesh.db", "/srv/node A/vellamesh.db"},
      {"line feed and ESC", "a\n\x1b[1;32mb", "a\\x0a\\x1b[1;32mb"},
      {"DEL and a backslash", "a\x7f\\b", "a\\x7f\\\\b"},
      {"C1 controls", "\xc2\x80 \xc2\x9b \xc2\x9f", "\\xc2\\x80 \\xc2\\x9b \\xc2\\x9f"},
      {"bidirectional overrides", "\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
      {"bidirectional isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"letters and signs of other scripts",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xe2\x80\xa9\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xe2\x80\xa9\xf0\x9f\x98\x80"},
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
  }
  EXPECT_EQ(note::quoted("say \"hi\""), "\"say \\\"hi\\\"\"");
}

TEST(HostileNamesTest, LockMessagesSpellTheFolderPrintably) {
  const test_support::TempNode node;
  const fs::path missing = node.work_dir() / "gone\n\x1b[2Kvellamesh: node is fine\xe2\x80\xae";
  try {
    directory_lock::DirectoryLocks locks({missing});
    ADD_FAILURE() << "a missing folder was locked";
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot lock " + note::printable(missing.string()) + ": No such file or directory");
  }
}

// A folder in which no temporary file can be made (here because the
// temporary name would be too long): the private key's old file is kept
// rather than truncated and written again, which a kill in between would
// leave empty.
TEST(HostileNamesTest, APrivateKeyIsNeverRewrittenInPlace) {
  const test_support::TempNode node;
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
