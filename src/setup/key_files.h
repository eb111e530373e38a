// The node's key files in the working directory: whether they hold the
// node's pair, and setting aside the files of another pair before a new
// pair takes their names, so that no private key is ever overwritten.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/node_files.h"

namespace vellamesh::key_files {

using node_files::kPublicKeyFile;
using node_files::kSecretKeyFile;
// What a key file holds compared with the expected key hex; the library's
// check reads the key files the same way.
using node_files::file_state;
using node_files::state_of;

// Removes the temporary files that interrupted writes of both key files in
// `folder` (empty: the working directory) left (durable_file::remove_leftovers).
void remove_leftovers(const std::filesystem::path& folder = {});

// Completes the key files of the stored pair that a run killed after
// storing it left under temporary names: where secret_key or public_key is
// missing and a temporary file of it holds exactly `prv_hex` or `pub_hex`
// with the file's mode, that file takes the name. Then the temporary files
// of both (see durable_file::remove_leftovers) are removed. Only for a run
// that holds the working directory's lock.
void finish_interrupted_writes(std::string_view prv_hex, std::string_view pub_hex);

// The name `file` takes when it is set aside at `when` (UTC): `file`, a
// dot and the time as YYYYMMDDTHHMMSSZ; from the second attempt on (the
// name was taken), the attempt's number and a dot come before the time.
std::string set_aside_name(std::string_view file, std::time_t when, int attempt = 1);

// Sets aside secret_key and public_key in the working directory unless they
// hold `prv_hex` and `pub_hex`: each is renamed to its set-aside name, both
// with the same time and attempt, never over an existing file; a set-aside
// secret_key is made owner-only first. Directories and other special files
// are left where they are, but a directory of either name fails the call
// before anything moves, as the write of the new pair would. A set-aside
// that a killed run left half done (secret_key moved, its public_key not)
// is completed under the time secret_key took. Returns the new names,
// secret_key's first; none when nothing was set aside. Throws common::Error
// when a file cannot be set aside; what was moved before stays moved.
std::vector<std::filesystem::path> set_aside_other_pair(std::string_view prv_hex,
                                                        std::string_view pub_hex, std::time_t now);
// The same in `folder` rather than the working directory: the new names are
// in `folder`, and messages name the files by their names alone.
std::vector<std::filesystem::path> set_aside_other_pair(const std::filesystem::path& folder,
                                                        std::string_view prv_hex,
                                                        std::string_view pub_hex, std::time_t now);

}  // namespace vellamesh::key_files
