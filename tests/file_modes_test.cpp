// Every file the node's code writes gets its exact mode whatever the umask,
// also when it replaces a file that others could read or write: owner-only
// for secrets and the database, readable by all for the rest; and it holds
// what was written.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/generate_database.h"
#include "common/durable_file.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::temp_node;
using test_support::umask_scope;

// A writer of one file of the installation, and what the file must hold.
struct writer {
  const char* name;
  const char* file;  // in the working directory; empty: the database
  mode_t mode;
  bool replaces;  // whether it writes over a file already there
  // Writes the file with `umask` set around the writing call alone (see
  // umask_scope).
  void (*write)(const temp_node& node, const fs::path& file, mode_t umask);
  void (*expect_holds)(const fs::path& file);
};

void expect_text(const fs::path& file, const std::string& text) {
  EXPECT_EQ(test_support::read_file(file), text);
}

void expect_key(const fs::path& file, const rsa_helper::key& key) {
  const auto loaded = rsa_helper::load_key(file);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(*loaded == key);
  EXPECT_EQ(loaded->is_private, key.is_private);
}

const writer kWriters[] = {
    {"a durable secret", "secret", 0600, true,
     [](const temp_node&, const fs::path& f, mode_t umask) {
       const umask_scope scope(umask);
       durable_file::write(f, "s", durable_file::kOwnerOnly);
     },
     [](const fs::path& f) { expect_text(f, "s"); }},
    {"a durable shared file", "shared", 0644, true,
     [](const temp_node&, const fs::path& f, mode_t umask) {
       const umask_scope scope(umask);
       durable_file::write(f, "p", durable_file::kShared);
     },
     [](const fs::path& f) { expect_text(f, "p"); }},
    {"a saved private key", "secret.der", 0600, true,
     [](const temp_node&, const fs::path& f, mode_t umask) {
       const auto& key = test_keys::rsa2048().private_key;
       const umask_scope scope(umask);
       ASSERT_TRUE(rsa_helper::save_key(f, key));
     },
     [](const fs::path& f) { expect_key(f, test_keys::rsa2048().private_key); }},
    {"a saved public key", "public.der", 0644, true,
     [](const temp_node&, const fs::path& f, mode_t umask) {
       const auto& key = test_keys::rsa2048().public_key;
       const umask_scope scope(umask);
       ASSERT_TRUE(rsa_helper::save_key(f, key));
     },
     [](const fs::path& f) { expect_key(f, test_keys::rsa2048().public_key); }},
    {"a created database", "", 0600, false,
     [](const temp_node&, const fs::path&, mode_t umask) {
       test_support::capture_stdout([umask] {
         const umask_scope scope(umask);
         generate_database::create_software_database();
       });
     },
     [](const fs::path&) { EXPECT_TRUE(database_connection::database_exists()); }},
};

constexpr mode_t kUmasks[] = {0000, 0022, 0077, 0277, 0777};
// The file there before: none, or one others may read, or read and write.
const std::optional<mode_t> kBefore[] = {std::nullopt, 0644, 0666};

std::string octal(mode_t mode) {
  std::ostringstream text;
  text << '0' << std::oct << mode;
  return text.str();
}

TEST(FileModesTest, ExactWhateverTheUmaskAndWhateverWasThere) {
  const temp_node node;
  for (const writer& w : kWriters) {
    const fs::path file = *w.file ? node.work_dir() / w.file : node.database_path();
    for (const mode_t umask : kUmasks) {
      for (const auto& before : kBefore) {
        if (before && !w.replaces) continue;
        SCOPED_TRACE(std::string(w.name) + ", umask " + octal(umask) +
                     (before ? ", replacing a file of mode " + octal(*before) : ""));
        fs::remove(file);
        if (before) {
          test_support::write_file(file, "old");
          fs::permissions(file, fs::perms(*before));
        }
        w.write(node, file, umask);
        EXPECT_EQ(test_support::mode_of(file), w.mode);
        w.expect_holds(file);
      }
    }
  }
}

}  // namespace
