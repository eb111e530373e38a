#include "key_tool/backup_restore.h"

#include <ctime>
#include <string>

#include "vellamesh/common/note.h"

#include "common/paths.h"
#include "key_tool/restore.h"
#include "key_tool/stored_pairs.h"
#include "setup/identity.h"
#include "setup/key_files.h"
#include "store/backup.h"

namespace vellamesh::key_tool::backup_restore {
namespace {

namespace fs = std::filesystem;
using key_files::kPublicKeyFile;
using key_files::kSecretKeyFile;

stored_pairs::hex_pair as_hex_pair(const database_query::rsa_hex_keys& keys) {
  return {keys.privkey.value_or(common::SecretString()), keys.pubkey.value_or("")};
}

// A backup of an older format leaves no older form behind it: the node is
// upgraded once the restore is in place, and the operator told.
void upgrade_restored(backup::restore_session& restore, const fs::path& database) {
  const format::upgrade_result result = restore.upgrade();
  if (result.upgraded())
    note::print("upgraded the node's database " + paths::shown(database) + " from format version " +
                std::to_string(result.from_version) + " to " + std::to_string(result.to_version));
}

}  // namespace

void run(const fs::path& node_dir, const fs::path& backup_file) {
  const fs::path backup = paths::absolute(backup_file);
  backup::read_backup(backup);  // a file that is no backup changes nothing
  const restore::target node(node_dir);
  const fs::path& folder = node.node().folder;
  const std::time_t now = std::time(nullptr);
  // Read before the database is held: a database still in rollback mode
  // admits no reader while a restore writes it.
  const stored_pairs::hex_pair restored = as_hex_pair(backup::read_backup(backup));
  const std::vector<stored_pairs::hex_pair> replaced =
      stored_pairs::other_than(node.source(), restored);

  backup::restore_session restore(backup, node.source().database);
  key_files::remove_leftovers(folder);
  // Written and flushed under temporary names now: a folder that cannot
  // take them fails while nothing has changed.
  restore::key_file_writes files(node, restored);
  // Stored pairs that the key files do not hold are copied aside before the
  // database loses them; those the key files hold go with them below.
  stored_pairs::set_aside(node.node(), replaced, {folder / kSecretKeyFile, folder / kPublicKeyFile},
                          now);
  restore.commit();
  // The key files move only once the database holds the backup's pair, so
  // a kill before leaves the old node with its key files.
  identity::report_set_aside(key_files::set_aside_other_pair(
      folder, {restored.prv.data(), restored.prv.size()}, restored.pub, now));
  files.commit();
  upgrade_restored(restore, node.source().database);
  node.report_location(restored.pub);
}

}  // namespace vellamesh::key_tool::backup_restore
