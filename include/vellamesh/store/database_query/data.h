// The data catalogue: items this node publishes (data_owned) and items of
// other publishers that it stores (data_shared); the numbering of publisher
// folders; and the sizes of the files under the data folder "./data/".
//
// Text columns that hold null read as the empty text in the records below;
// the single-value look-ups give no result for a null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellamesh::database_query {

// The (name, originalfilename) of a data_owned or data_shared row.
struct link_data {
  std::string name;
  std::string originalfilename;
};

// The (name, originalfilename, key, iv) of a data_owned row; key and iv are
// hexadecimal texts.
struct owned_link_data {
  std::string name;
  std::string originalfilename;
  std::string key;
  std::string iv;
};

// The item with that name and publisher key, stored items before owned ones.
std::optional<link_data> get_link_data_by_name_and_rsapub(std::string_view name,
                                                          std::string_view rsa_pub);
// Owned items, by name or by id.
std::optional<owned_link_data> get_link_data_by_name(std::string_view name);
std::optional<std::int64_t> get_link_dataid_by_name(std::string_view name);
std::optional<link_data> get_link_data_by_dataid(std::int64_t dataid);

// The id of a random owned item whose key is neither empty nor null.
std::optional<std::int64_t> get_random_local_data_id();

// wanted_fingers of the owned item; no result for a missing item or a null.
std::optional<std::int64_t> get_wanted_fingers(std::int64_t dataid);

// Deletes the owned item of that name; false when there is none. Its
// fingers and address records stay.
bool delete_owned_data(std::string_view owned_data_name);

// originalfilename of the owned item; no result for a missing item or null.
std::optional<std::string> get_originalfilename_from_data(std::string_view name,
                                                          std::string_view rsa_pub_key);

// Adds a stored item with data_version 1. Throws common::Error when the
// (name, pubkey) pair exists.
void insert_data_shared(std::string_view name, std::string_view originalfilename,
                        std::string_view pubkey);

// Replaces the owned item's address list when `epoch_time` is newer than the
// stored one; equal times are stale. When there is no such item, or its
// stored time is null, prints a "#" line and changes nothing.
void try_update_address_list(std::string_view name, std::string_view pub,
                             std::string_view address_list, std::int64_t epoch_time);

// The folder name for a publisher key: "local" for the node's own key,
// otherwise the publisher's folder number in decimal, numbering a new key on
// first use; "error" if a new key cannot be read back.
std::string get_folder(std::string_view pub_key);

// Total bytes of the files under "./data/". A file is the node's own when
// its path starts with "./data/local" (so "./data/local.txt" and
// "./data/localcopy/x" count as own too); every other file is stored data.
// Symbolic links are neither followed nor counted, folders that cannot be
// listed are passed over, and a missing "./data/" gives 0. Throws
// common::Error when a listed file's size cannot be read.
std::uint64_t get_shared_files_size();
std::uint64_t get_owned_files_size();

// ---- For the node's other programs; these print nothing ----

// Adds an owned item published under the node's own public key (the oldest
// pair of the rsa table), with a fresh AES-256 key and 16-byte IV drawn by
// CipherHelper, both stored as lowercase hexadecimal text, and the columns'
// defaults otherwise (data_version 1, wanted_fingers 10). Returns its id.
// Throws common::Error: code not_found when the node has no key pair,
// constraint when an owned item of that name exists (nothing is added).
std::int64_t insert_data_owned(std::string_view name, std::string_view originalfilename);

}  // namespace vellamesh::database_query
