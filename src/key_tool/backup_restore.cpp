#include "key_tool/backup_restore.h"

#include <ctime>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/generate_database.h"
#include "vellamesh/store/locator.h"
#include "common/directory_lock.h"
#include "common/durable_file.h"
#include "common/paths.h"
#include "key_tool/restore.h"
#include "key_tool/stored_pairs.h"
#include "setup/identity.h"
#include "setup/key_files.h"
#include "setup/node_database.h"
#include "store/backup.h"

namespace vellamesh::key_tool::backup_restore {
namespace {

namespace fs = std::filesystem;
namespace db = database_connection;
using key_files::kPublicKeyFile;
using key_files::kSecretKeyFile;

stored_pairs::hex_pair as_hex_pair(const database_query::rsa_hex_keys& keys) {
  return {keys.privkey.value_or(common::SecretString()), keys.pubkey.value_or("")};
}

}  // namespace

void run(const fs::path& node_dir, const fs::path& backup_file) {
  const fs::path backup = paths::absolute(backup_file);
  backup::read_backup(backup);  // a file that is no backup changes nothing
  restore::enter(node_dir);
  const directory_lock::directory_locks locks({locator::module_path(), fs::current_path()});
  node_database::require();
  if (!db::database_exists()) generate_database::create_software_database();
  const std::time_t now = std::time(nullptr);
  // Read before the database is held: a database still in rollback mode
  // admits no reader while a restore writes it.
  const stored_pairs::hex_pair restored = as_hex_pair(backup::read_backup(backup));
  const std::vector<stored_pairs::hex_pair> replaced = stored_pairs::other_than(restored);

  backup::restore_session restore(backup, db::get_database_file_path());
  durable_file::remove_leftovers(kSecretKeyFile);
  durable_file::remove_leftovers(kPublicKeyFile);
  // Written and flushed under temporary names now: a folder that cannot
  // take them fails while nothing has changed.
  durable_file::replacement secret(kSecretKeyFile, {restored.prv.data(), restored.prv.size()},
                                   durable_file::kOwnerOnly);
  durable_file::replacement pub(kPublicKeyFile, restored.pub, durable_file::kShared);
  // Stored pairs that the key files do not hold are copied aside before the
  // database loses them; those the key files hold go with them below.
  stored_pairs::set_aside(replaced, {kSecretKeyFile, kPublicKeyFile}, now);
  restore.commit();
  // The key files move only once the database holds the backup's pair, so
  // a kill before leaves the old node with its key files.
  identity::report_set_aside(key_files::set_aside_other_pair(
      {restored.prv.data(), restored.prv.size()}, restored.pub, now));
  secret.commit();
  pub.commit();
  identity::report_location(
      {restored.pub, key_files::file_state::matches, key_files::file_state::matches});
}

}  // namespace vellamesh::key_tool::backup_restore
