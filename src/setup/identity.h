// Telling the operator which node a run worked on: the database's place,
// the public key's fingerprint, and the key files beside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "setup/key_files.h"

namespace vellamesh::identity {

// The closing note of a run that initialised or loaded a node:
// "node database <path>, public key <fingerprint>", followed, unless both
// key files in `work_dir` hold the pair, by what they hold instead.
std::string location_note(const std::filesystem::path& database, std::string_view fingerprint,
                          const std::filesystem::path& work_dir, key_files::file_state secret,
                          key_files::file_state pub);

// The node's pair as a run loaded or made it: its public key hex and what
// the key files of the working directory hold.
struct node_keys {
  std::string pub_hex;
  key_files::file_state secret = key_files::file_state::missing;
  key_files::file_state pub = key_files::file_state::missing;
};

// Prints the closing note for `keys`, with the database of the program
// directory and the working directory.
void report_location(const node_keys& keys);

// Prints the note naming the key files of another pair set aside by this
// run, unless `kept` is empty.
void report_set_aside(const std::vector<std::filesystem::path>& kept);

}  // namespace vellamesh::identity
