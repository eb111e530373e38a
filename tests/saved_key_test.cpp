// A key saved to a DER file gets its mode whatever the umask: owner-only
// for a private key, readable by all for a public one, also when it
// replaces a file that others could read or write.
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "vellamesh/cryptography/rsa_helper.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using rsa_helper::Key;
using test_support::mode_of;

// Saves `key` to `file` under `umask`; true when that worked.
bool save_under_umask(const fs::path& file, const Key& key, mode_t umask) {
  const mode_t old = ::umask(umask);
  const bool saved = rsa_helper::save_key(file, key);
  ::umask(old);
  return saved;
}

TEST(SavedKeyTest, ModesAreExactWhateverTheUmask) {
  const test_support::TempNode node;
  const struct {
    const char* kind;
    const Key& key;
    mode_t mode;
  } kinds[] = {{"private", test_keys::rsa2048().private_key, 0600},
               {"public", test_keys::rsa2048().public_key, 0644}};
  for (mode_t umask : std::initializer_list<mode_t>{0000, 0022, 0077, 0777}) {
    for (const auto& k : kinds) {
      for (bool replacing : {false, true}) {
        SCOPED_TRACE(std::string(k.kind) + (replacing ? ", replacing a file" : "") + ", umask " +
                     std::to_string(umask));
        const fs::path file = node.work_dir() / "key.der";
        fs::remove(file);
        if (replacing) {
          test_support::write_file(file, "old");
          fs::permissions(file, fs::perms(0666));
        }
        ASSERT_TRUE(save_under_umask(file, k.key, umask));
        EXPECT_EQ(mode_of(file), k.mode);
        const auto loaded = rsa_helper::load_key(file);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_TRUE(*loaded == k.key);
      }
    }
  }
}

}  // namespace
