// vellamesh-key restore NODE_DIR SECRET_KEY_FILE: puts a node's identity
// back from its private key, when the database was lost or holds another
// pair. Nothing is destroyed on the way: a stored pair and key files of
// another pair are set aside under time-stamped names first, as the tool
// sets aside key files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/directory_lock.h"
#include "key_tool/stored_pairs.h"
#include "node_folder.h"

namespace vellamesh::key_tool::restore {

// Makes the database of `node_dir` (created as the tool creates it when
// there is none) hold exactly the pair of the private key in
// `secret_key_file`, its public half derived, and writes the node's
// secret_key and public_key for it. Holds the tool's locks of the folder
// throughout, and the database's write lock from before the first change
// when the database is to change (see complete()); ends with the tool's
// closing line. Throws common::Error, with nothing changed, when the file
// is not a two-prime RSA private key, the folder holds something else than
// a node's database, or a check of complete() fails.
void run(const std::filesystem::path& node_dir, const std::filesystem::path& secret_key_file);

// The node folder a restore writes, as both restores take it: entered
// (node_dir::entered), held under the tool's lock for as long as this
// lives, its database a node's (common::Error, with nothing changed,
// otherwise) or, where it has none, one made as the tool makes it. The
// database and the key files are the folder's, whatever the working
// directory is.
class target {
 public:
  explicit target(const std::filesystem::path& node_dir);
  target(const target&) = delete;
  target& operator=(const target&) = delete;

  const node_folder::resolved& node() const { return node_; }
  const database_connection::source& source() const { return node_.source; }

  // Prints the tool's closing line for the pair whose public half is
  // `pub_hex`, the key files holding it.
  void report_location(const std::string& pub_hex) const;

 private:
  node_folder::resolved node_;
  directory_lock::directory_locks locks_;
};

// The rest of either restore, called with the tool's locks of `node` and
// the database's write lock held, so that every precondition is checked
// before the first change: that this user may write the folder's key files
// and set aside those of another pair (a failure changes nothing), and that
// both key files can be written, under temporary names. Then the stored
// pairs in `replaced` that the key files do not hold are set aside,
// `commit_database` makes the database hold `restored`, the key files of
// another pair are set aside, the new ones take their names, and the tool's
// closing line ends it. A kill after `commit_database` leaves a database
// whose key files a rerun completes.
void complete(const target& node, const stored_pairs::hex_pair& restored,
              const std::vector<stored_pairs::hex_pair>& replaced,
              const std::function<void()>& commit_database);

}  // namespace vellamesh::key_tool::restore
