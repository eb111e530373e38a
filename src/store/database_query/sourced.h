// The data-access operations on one node's database, given as a source:
// the forms the free calls and the node handle share. Each
// free call resolves the program directory's node once and calls the form
// here; a handle passes its own. See the public headers for what each does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellamesh/store/database_query/data.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/keys.h"
#include "vellamesh/store/database_query/nodes.h"
#include "vellamesh/store/database_query/reports.h"
#include "store/source.h"

namespace vellamesh::database_query {

using source = database_connection::source;

// What the public calls take as flags, as the values the forms
// here take: the nodes a random one is drawn from, how a connection attempt
// went, and what a missing key pair is.
enum class drawn_from { all_nodes, validated_nodes };
enum class attempt { failed, succeeded };
enum class missing_pair { fatal, no_result };
// Whether a form prints the console lines its free call prints (the tool's
// calls do; a handle's never).
enum class console_lines { printed, none };

// nodes
std::optional<std::int64_t> get_random_node_id(const source& src, drawn_from nodes);
std::optional<node_info> get_node_data(const source& src, std::int64_t nodeid);
bool node_exists(const source& src, std::string_view ip, std::string_view port,
                 std::string_view rsa_pub_key);
std::int64_t get_nodeid(const source& src, std::string_view ip, std::string_view port,
                        std::string_view rsa_pub_key);
void insert_node(const source& src, std::string_view ip, std::string_view port,
                 std::string_view rsa_pub_key);
void update_node_quality(const source& src, std::int64_t nodeid, attempt result);
registration insert_node_from_key_file(const source& src, const std::filesystem::path& key_file,
                                       std::string_view node_name, std::string_view ip,
                                       std::string_view port);
std::vector<node_row> get_nodes(const source& src);
// Node rows with their connection record, by ascending id: those after
// `after_id`, at most `at_most` of them (every one when none is given).
std::vector<node_record> node_records(const source& src, std::int64_t after_id,
                                      std::optional<std::size_t> at_most);
std::optional<node_record> node_record_of(const source& src, std::int64_t nodeid);

// A peer stored unless a row of the same ip, port and key is there, as one
// write transaction.
// The key must be the canonical key hex of an RSA public key (bad_key);
// ip and port free of control characters (bad_input).
peer_registration register_peer(const source& src, std::string_view pubkey_hex, std::string_view ip,
                                std::string_view port);

// data
std::optional<link_data> get_link_data_by_name_and_rsapub(const source& src, std::string_view name,
                                                          std::string_view rsa_pub);
std::optional<owned_link_data> get_link_data_by_name(const source& src, std::string_view name);
std::optional<std::int64_t> get_link_dataid_by_name(const source& src, std::string_view name);
std::optional<link_data> get_link_data_by_dataid(const source& src, std::int64_t dataid);
std::optional<std::int64_t> get_random_local_data_id(const source& src);
std::optional<std::int64_t> get_wanted_fingers(const source& src, std::int64_t dataid);
bool delete_owned_data(const source& src, std::string_view owned_data_name);
std::optional<std::string> get_originalfilename_from_data(const source& src, std::string_view name,
                                                          std::string_view rsa_pub_key);
void insert_data_shared(const source& src, std::string_view name, std::string_view originalfilename,
                        std::string_view pubkey);
void try_update_address_list(const source& src, std::string_view name, std::string_view pub,
                             std::string_view address_list, std::int64_t epoch_time);
std::string get_folder(const source& src, std::string_view pub_key, console_lines lines);
// The sizes of the files under `data_folder` (the free calls' "./data/").
std::uint64_t get_shared_files_size(const std::filesystem::path& data_folder);
std::uint64_t get_owned_files_size(const std::filesystem::path& data_folder);
std::int64_t insert_data_owned(const source& src, std::string_view name,
                               std::string_view originalfilename);

// fingers
std::int64_t get_node_from_finger(const source& src, std::int64_t fingerid);
std::optional<std::int64_t> get_fingers_node_id(const source& src, std::int64_t fingerid);
std::int64_t get_number_of_fingers(const source& src, std::int64_t dataid);
std::vector<std::int64_t> get_all_fingers(const source& src, std::int64_t dataid);
std::optional<finger_data> get_finger_data(const source& src, std::int64_t fingerid);
void insert_finger(const source& src, std::int64_t nodeid, std::int64_t dataid);
std::int64_t place_finger(const source& src, std::int64_t nodeid, std::int64_t dataid);
std::int64_t get_finger_id(const source& src, std::int64_t nodeid, std::int64_t dataid);
void update_finger_quality(const source& src, std::int64_t finger_id, attempt result);
std::optional<std::int64_t> get_random_finger_id(const source& src);
std::vector<stale_finger> get_stale_data_fingers(const source& src);
bool delete_fingers(const source& src, std::string_view owned_data_name, console_lines lines);
std::int64_t get_dataid_needing_finger(const source& src);
void add_address(const source& src, std::int64_t dataid, std::string_view ip, std::string_view port,
                 std::string_view rsa_pub_key, const common::Bytes& digest,
                 std::string_view encrypted_address);
std::vector<std::string> get_encrypted_addresses(const source& src, std::int64_t dataid);
std::vector<address_record> get_address_records(const source& src, std::int64_t dataid);

// keys
rsa_hex_keys get_rsa_hex_keys(const source& src);
void set_rsa(const source& src, const rsa_helper::key& prv, const rsa_helper::key& pub);
void set_rsa_hex(const source& src, const common::SecretString& prv_hex,
                 const std::string& pub_hex);
std::optional<rsa_helper::key_pair> get_rsa_keypair(const source& src, missing_pair missing);
std::optional<rsa_hex_keys> first_rsa_hex_keys(const source& src);
std::optional<std::string> first_rsa_public_key_hex(const source& src);
std::vector<rsa_hex_keys> all_rsa_hex_keys(const source& src);
std::size_t count_rsa_pairs(const source& src);
void replace_rsa_hex(const source& src, const common::SecretString& prv_hex,
                     const std::string& pub_hex);
// The same inside a transaction the caller holds on `connection`.
void replace_rsa_hex(database_connection::connection& connection,
                     const common::SecretString& prv_hex, const std::string& pub_hex);

// reports
void flush_owned_data(const source& src);
void flush_shared_data(const source& src);
void flush_fingers(const source& src, std::string_view name);

}  // namespace vellamesh::database_query
