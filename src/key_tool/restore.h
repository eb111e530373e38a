// vellamesh-key restore NODE_DIR SECRET_KEY_FILE: puts a node's identity
// back from its private key, when the database was lost or holds another
// pair. Nothing is destroyed on the way: a stored pair and key files of
// another pair are set aside under time-stamped names first, as the tool
// sets aside key files.
#pragma once

#include <filesystem>
#include <string>

#include "common/directory_lock.h"
#include "common/durable_file.h"
#include "key_tool/stored_pairs.h"
#include "node_folder.h"

namespace vellamesh::key_tool::restore {

// Makes the database of `node_dir` (created as the tool creates it when
// there is none) hold exactly the pair of the private key in
// `secret_key_file`, its public half derived, and writes the node's
// secret_key and public_key for it. Holds the tool's locks of the folder
// throughout and ends with the tool's closing line. Throws common::Error,
// with nothing changed, when the file is not a two-prime RSA private key or
// the folder holds something else than a node's database.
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

// The node's secret_key and public_key for `pair`, written and flushed
// under temporary names when made, so that a folder that cannot take them
// fails before anything depends on them; commit() gives them their names.
// `pair` must outlive it.
class key_file_writes {
 public:
  key_file_writes(const target& node, const stored_pairs::hex_pair& pair);
  void commit();

 private:
  durable_file::replacement secret_;
  durable_file::replacement public_;
};

}  // namespace vellamesh::key_tool::restore
