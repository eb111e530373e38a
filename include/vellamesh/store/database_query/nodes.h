// The node registry: the other nodes this node knows, each identified by
// IP address, port and public key hex, with simple connection statistics.
//
// A node counts as validated once a connection to it has succeeded, that is
// once its last_connection_unixtime is no longer 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellamesh::database_query {

// The (ip, port, pubkey) of one node row, as stored. A null column reads as
// the empty text.
struct node_info {
  std::string ip;
  std::string port;
  std::string pubkey;
};

// The id of a node chosen at random, never the node itself (the row whose ip
// and port both equal the address in config.json). With
// `only_validated_nodes`, nodes never reached are passed over. Throws
// common::Error when config.json cannot be read.
std::optional<std::int64_t> get_random_node_id(bool only_validated_nodes = true);

// The node with that id, or no result.
std::optional<node_info> get_node_data(std::int64_t nodeid);

// Whether a row matches all three values exactly.
bool node_exists(std::string_view ip, std::string_view port, std::string_view rsa_pub_key);

// The id of the first matching row, or 0 when there is none.
std::int64_t get_nodeid(std::string_view ip, std::string_view port, std::string_view rsa_pub_key);

// Adds the node with zero counters unless an equal row exists. The test and
// the insert run on separate connections; the table has no unique
// constraint, so a concurrent writer can leave two equal rows.
void insert_node(std::string_view ip, std::string_view port, std::string_view rsa_pub_key);

// Counts one connection attempt. A success stamps last_connection_unixtime
// with the current UTC time as "YYYY-MM-DD HH:MM:SS"; a failure counts a
// fail as well. An id without a row changes nothing.
void update_node_quality(std::int64_t nodeid, bool success);

// What the node registration command stored: the key text as read, and
// whether an equal row was there already (so nothing was stored).
struct registration {
  std::string key;
  bool existed = false;
};

// The node registration command: reads the public key from `key_file`
// (line endings turned into line feeds, otherwise as it stands) and
// registers the node at `ip` and `port` with it. `node_name` is not kept.
// Throws common::Error, before touching the database, when the file cannot
// be read or is larger than the small-file limit (1 MiB).
registration insert_node_from_key_file(const std::filesystem::path& key_file,
                                       std::string_view node_name, std::string_view ip,
                                       std::string_view port);

// ---- For the node's other programs; these print nothing ----

// One node row with its id. A null column reads as the empty text.
struct node_row {
  std::int64_t id = 0;
  std::string ip;
  std::string port;
  std::string pubkey;
};

// One node row with its id and connection record, as a node handle reads
// it (vellamesh/node.h): what a service picks peers by. A null text column
// reads as the empty text, a null count as 0.
struct node_record {
  std::int64_t id = 0;
  std::string ip;
  std::string port;
  std::string pubkey;
  std::int64_t connection_tries = 0;
  std::int64_t connection_fails = 0;
  // The time of the last successful connection as stored (UTC,
  // "YYYY-MM-DD HH:MM:SS"; another program's integer as its digits), or the
  // empty text when no connection has succeeded yet (0 or null).
  std::string last_connection_unixtime;
};

// A peer's registration: its row's id, and whether that row was there
// before the call.
struct peer_registration {
  std::int64_t id = 0;
  bool existed = false;
};

// Every node row, by ascending id.
std::vector<node_row> get_nodes();

}  // namespace vellamesh::database_query
