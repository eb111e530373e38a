#include "key_tool/restore.h"

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "vellamesh/common/bytes.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/keys.h"
#include "vellamesh/store/generate_database.h"
#include "vellamesh/store/locator.h"
#include "common/directory_lock.h"
#include "common/durable_file.h"
#include "common/small_file.h"
#include "common/paths.h"
#include "key_tool/stored_pairs.h"
#include "setup/identity.h"
#include "setup/key_files.h"
#include "setup/key_text.h"
#include "setup/node_database.h"

namespace vellamesh::key_tool::restore {
namespace {

namespace fs = std::filesystem;
namespace db = database_connection;
using key_files::kPublicKeyFile;
using key_files::kSecretKeyFile;

rsa_helper::key_pair read_pair(const fs::path& file) {
  const common::SecretString text =
      small_file::read_secret(file, "cannot read " + paths::shown(file));
  try {
    rsa_helper::key_pair pair;
    pair.private_key = key_text::two_prime_rsa_private_key({text.data(), text.size()});
    rsa_helper::check_usable(pair.private_key);
    pair.public_key = rsa_helper::public_half(pair.private_key);
    return pair;
  } catch (const common::Error& e) {
    throw common::Error(paths::shown(file) + " is not a node's secret_key (" +
                            note::printable(e.what()) + "); nothing was changed",
                        common::ErrorCode::bad_key);
  }
}

void store(const stored_pairs::hex_pair& pair) {
  database_query::replace_rsa_hex(pair.prv, pair.pub);
}

// The pair's key files take their names after the database holds it, as
// in the tool's first run: they are written and flushed first, so a folder
// that cannot take them fails before anything depends on them.
// Whether the database holds the pair already.
enum class in_database { already, to_store };

void write_pair(const stored_pairs::hex_pair& pair, in_database stored) {
  durable_file::replacement secret(kSecretKeyFile, {pair.prv.data(), pair.prv.size()},
                                   durable_file::kOwnerOnly);
  durable_file::replacement pub(kPublicKeyFile, pair.pub, durable_file::kShared);
  if (stored == in_database::to_store) store(pair);
  secret.commit();
  pub.commit();
}

}  // namespace

// Enters the node folder, which is then both the program directory and the
// working directory, as scripts/run-node makes them.
void enter(const fs::path& node_dir) {
  std::error_code ec;
  if (!fs::is_directory(node_dir, ec))
    throw common::Error(paths::shown(node_dir) + " is not a folder; nothing was changed",
                        common::ErrorCode::not_found);
  if (::chdir(node_dir.c_str()) != 0) {
    const int err = errno;
    throw common::Error("cannot enter " + paths::shown(node_dir) + ": " + common::errno_text(err),
                        common::code_of_errno(err));
  }
  locator::set_program_directory(fs::current_path());
}

void run(const fs::path& node_dir, const fs::path& secret_key_file) {
  const rsa_helper::key_pair pair = read_pair(secret_key_file);
  enter(node_dir);
  const directory_lock::directory_locks locks({locator::module_path(), fs::current_path()});
  node_database::require();
  if (!db::database_exists()) generate_database::create_software_database();
  const stored_pairs::hex_pair restored = stored_pairs::of(pair);
  const std::vector<stored_pairs::hex_pair> others = stored_pairs::other_than(restored);
  const bool stored_already = others.empty() && stored_pairs::count() == 1;
  const std::time_t now = std::time(nullptr);
  durable_file::remove_leftovers(kSecretKeyFile);
  durable_file::remove_leftovers(kPublicKeyFile);
  // What the key files hold is set aside before the stored pairs, so that
  // a stored pair the key files hold already is kept once.
  const auto kept_files = key_files::set_aside_other_pair(
      {restored.prv.data(), restored.prv.size()}, restored.pub, now);
  identity::report_set_aside(kept_files);
  stored_pairs::set_aside(others, kept_files, now);
  write_pair(restored, stored_already ? in_database::already : in_database::to_store);
  identity::report_location(
      {restored.pub, key_files::file_state::matches, key_files::file_state::matches});
}

}  // namespace vellamesh::key_tool::restore
