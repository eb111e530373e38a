#include "key_tool/backup_restore.h"

#include <string>

#include "vellamesh/common/note.h"
#include "common/paths.h"
#include "key_tool/restore.h"
#include "key_tool/stored_pairs.h"
#include "setup/node_database.h"
#include "store/backup.h"

namespace vellamesh::key_tool::backup_restore {
namespace {

namespace fs = std::filesystem;

stored_pairs::hex_pair as_hex_pair(const database_query::rsa_hex_keys& keys) {
  return {keys.privkey.value_or(common::SecretString()), keys.pubkey.value_or("")};
}

// A backup of an older format leaves no older form behind it: the node is
// upgraded once the restore is in place, and the operator told.
void upgrade_restored(backup::restore_session& restore, const fs::path& database) {
  node_database::report_upgrade(database, restore.upgrade());
}

}  // namespace

void run(const fs::path& node_dir, const fs::path& backup_file) {
  const fs::path backup = paths::absolute(backup_file);
  backup::read_backup(backup);  // a file that is no backup changes nothing
  const restore::target node(node_dir);
  // Read before the database is held: a database still in rollback mode
  // admits no reader while a restore writes it.
  const stored_pairs::hex_pair restored = as_hex_pair(backup::read_backup(backup));
  const std::vector<stored_pairs::hex_pair> replaced =
      stored_pairs::other_than(node.source(), restored);
  backup::restore_session restore(backup, node.source().database);
  const fs::path& database = node.source().database;
  restore::complete(node, restored, replaced, [&restore, &database] {
    restore.commit();
    upgrade_restored(restore, database);
  });
}

}  // namespace vellamesh::key_tool::backup_restore
