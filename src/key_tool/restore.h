// vellamesh-key restore NODE_DIR SECRET_KEY_FILE: puts a node's identity
// back from its private key, when the database was lost or holds another
// pair. Nothing is destroyed on the way: a stored pair and key files of
// another pair are set aside under time-stamped names first, as the tool
// sets aside key files.
#pragma once

#include <filesystem>

namespace vellamesh::key_tool::restore {

// Makes the database of `node_dir` (created as the tool creates it when
// there is none) hold exactly the pair of the private key in
// `secret_key_file`, its public half derived, and writes the node's
// secret_key and public_key for it. Holds the tool's locks of the folder
// throughout and ends with the tool's closing line. Throws common::Error,
// with nothing changed, when the file is not a two-prime RSA private key or
// the folder holds something else than a node's database.
void run(const std::filesystem::path& node_dir, const std::filesystem::path& secret_key_file);

// Enters the node folder, which is then both the program directory and the
// working directory, as scripts/run-node makes them; common::Error, with
// nothing changed, when it is no folder or cannot be entered.
void enter(const std::filesystem::path& node_dir);

}  // namespace vellamesh::key_tool::restore
