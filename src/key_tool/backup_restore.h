// vellamesh-key restore NODE_DIR BACKUP_FILE: a node put back from a backup
// that vellamesh-key backup made, into its live database.
#pragma once

#include <filesystem>

namespace vellamesh::key_tool::backup_restore {

// Checks the backup (integrity, a usable pair), takes the tool's locks of
// the folder and the database's write lock, then makes every other check
// before anything changes: a failure up to there changes nothing. Copies of
// stored pairs that the key files do not hold are set aside, the backup is
// written into the database as one transaction (backup::restore_session), the key
// files of another pair are set aside and the backup's pair is written to
// secret_key and public_key. Ends with the tool's closing line. A folder
// without a database gets one, made as the tool makes it.
//
// A kill leaves the old database whole with its key files, or the restored
// one; in the second case the key files may still be the old pair's (the
// closing line of the next run says so), and running the restore again
// finishes it. No private key is lost at any point.
void run(const std::filesystem::path& node_dir, const std::filesystem::path& backup_file);

}  // namespace vellamesh::key_tool::backup_restore
