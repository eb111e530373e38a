// The data-access operations on one node's database, given as a Source:
// the forms the specification's free calls and the node handle share. Each
// free call resolves the program directory's node once and calls the form
// here; a handle passes its own. See the public headers for what each does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellamesh/store/database_query/database_query.h"
#include "store/source.h"

namespace vellamesh::database_query {

using Source = database_connection::Source;

// nodes
std::optional<std::int64_t> get_random_node_id(const Source& src, bool only_validated_nodes);
std::optional<node_info> get_node_data(const Source& src, std::int64_t nodeid);
bool node_exists(const Source& src, std::string_view ip, std::string_view port,
                 std::string_view rsa_pub_key);
std::int64_t get_nodeid(const Source& src, std::string_view ip, std::string_view port,
                        std::string_view rsa_pub_key);
void insert_node(const Source& src, std::string_view ip, std::string_view port,
                 std::string_view rsa_pub_key);
void update_node_quality(const Source& src, std::int64_t nodeid, bool success);
registration insert_node_from_key_file(const Source& src, const std::filesystem::path& key_file,
                                       std::string_view node_name, std::string_view ip,
                                       std::string_view port);
std::vector<node_row> get_nodes(const Source& src);

// A peer stored unless a row of the same ip, port and key is there, as one
// write transaction: its id, and whether the row was there before.
struct peer_row {
  std::int64_t id = 0;
  bool existed = false;
};
// The key must be the canonical key hex of an RSA public key (bad_key);
// ip and port free of control characters (bad_input).
peer_row register_peer(const Source& src, std::string_view pubkey_hex, std::string_view ip,
                       std::string_view port);

// data
std::optional<link_data> get_link_data_by_name_and_rsapub(const Source& src, std::string_view name,
                                                          std::string_view rsa_pub);
std::optional<owned_link_data> get_link_data_by_name(const Source& src, std::string_view name);
std::optional<std::int64_t> get_link_dataid_by_name(const Source& src, std::string_view name);
std::optional<link_data> get_link_data_by_dataid(const Source& src, std::int64_t dataid);
std::optional<std::int64_t> get_random_local_data_id(const Source& src);
std::optional<std::int64_t> get_wanted_fingers(const Source& src, std::int64_t dataid);
bool delete_owned_data(const Source& src, std::string_view owned_data_name);
std::optional<std::string> get_originalfilename_from_data(const Source& src, std::string_view name,
                                                          std::string_view rsa_pub_key);
void insert_data_shared(const Source& src, std::string_view name, std::string_view originalfilename,
                        std::string_view pubkey);
void try_update_address_list(const Source& src, std::string_view name, std::string_view pub,
                             std::string_view address_list, std::int64_t epoch_time);
std::string get_folder(const Source& src, std::string_view pub_key);
std::int64_t insert_data_owned(const Source& src, std::string_view name,
                               std::string_view originalfilename);

// fingers
std::int64_t get_node_from_finger(const Source& src, std::int64_t fingerid);
std::optional<std::int64_t> get_fingers_node_id(const Source& src, std::int64_t fingerid);
std::int64_t get_number_of_fingers(const Source& src, std::int64_t dataid);
std::vector<std::int64_t> get_all_fingers(const Source& src, std::int64_t dataid);
std::optional<finger_data> get_finger_data(const Source& src, std::int64_t fingerid);
void insert_finger(const Source& src, std::int64_t nodeid, std::int64_t dataid);
std::int64_t place_finger(const Source& src, std::int64_t nodeid, std::int64_t dataid);
std::int64_t get_finger_id(const Source& src, std::int64_t nodeid, std::int64_t dataid);
void update_finger_quality(const Source& src, std::int64_t finger_id, bool success);
std::optional<std::int64_t> get_random_finger_id(const Source& src);
std::vector<stale_finger> get_stale_data_fingers(const Source& src);
bool delete_fingers(const Source& src, std::string_view owned_data_name);
std::int64_t get_dataid_needing_finger(const Source& src);
void add_address(const Source& src, std::int64_t dataid, std::string_view ip, std::string_view port,
                 std::string_view rsa_pub_key, const common::Bytes& digest,
                 std::string_view encrypted_address);
std::vector<std::string> get_encrypted_addresses(const Source& src, std::int64_t dataid);
std::vector<address_record> get_address_records(const Source& src, std::int64_t dataid);

// keys
RsaHexKeys get_rsa_hex_keys(const Source& src);
void set_rsa(const Source& src, const rsa_helper::Key& prv, const rsa_helper::Key& pub);
void set_rsa_hex(const Source& src, const common::SecretString& prv_hex,
                 const std::string& pub_hex);
std::optional<rsa_helper::KeyPair> get_rsa_keypair(const Source& src, bool noerror);
std::optional<RsaHexKeys> first_rsa_hex_keys(const Source& src);
std::optional<std::string> first_rsa_public_key_hex(const Source& src);
std::vector<RsaHexKeys> all_rsa_hex_keys(const Source& src);
std::size_t count_rsa_pairs(const Source& src);
void replace_rsa_hex(const Source& src, const common::SecretString& prv_hex,
                     const std::string& pub_hex);

// reports
void flush_owned_data(const Source& src);
void flush_shared_data(const Source& src);
void flush_fingers(const Source& src, std::string_view name);

}  // namespace vellamesh::database_query
