#include "key_tool/backup_restore.h"

#include <string>

#include "vellamesh/common/error.h"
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

// The key files are written for the pair read first, and the database is
// copied from the file as the copy opened it: the two must be one pair.
void require_unchanged(const backup::restore_session& restore,
                       const stored_pairs::hex_pair& restored, const fs::path& backup) {
  if (as_hex_pair(restore.pair()) == restored) return;
  throw common::Error(
      paths::shown(backup) + " changed while the restore read it; nothing was changed",
      common::ErrorCode::bad_input);
}

}  // namespace

void run(const fs::path& node_dir, const fs::path& backup_file) {
  const fs::path backup = paths::absolute(backup_file);
  // Read before the folder is taken, so that a file that is no backup
  // changes nothing, and before the database is held: a database still in
  // rollback mode admits no reader while a restore writes it.
  const stored_pairs::hex_pair restored = as_hex_pair(backup::read_backup(backup));
  const restore::target node(node_dir);
  const std::vector<stored_pairs::hex_pair> replaced =
      stored_pairs::other_than(node.source(), restored);
  backup::restore_session restore(backup, node.source().database);
  require_unchanged(restore, restored, backup);
  const fs::path& database = node.source().database;
  restore::complete(node, restored, replaced, [&restore, &database] {
    restore.commit();
    upgrade_restored(restore, database);
  });
}

}  // namespace vellamesh::key_tool::backup_restore
