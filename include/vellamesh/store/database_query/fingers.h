// Fingers: copies of owned data items placed on other nodes, one `finger`
// row joining a `node` row to a `data_owned` row. Placing a finger also
// records where the copy is: an `address` row holding the finger node's
// address, signed with the node's own private key and encrypted under the
// item's AES key and IV.
//
// Integer columns that hold null read as 0 in the records below (no row key
// is ever 0); text columns that hold null read as the empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellamesh/common/bytes.h"
#include "vellamesh/cryptography/encryption.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_query/nodes.h"

namespace vellamesh::database_query {

// A finger whose copy is older than its item's current version.
struct stale_finger {
  std::int64_t id = 0;
  std::int64_t nodeid = 0;
  std::int64_t dataid = 0;
  std::int64_t data_version = 0;       // the version the copy holds
  std::int64_t item_data_version = 0;  // the item's current version, greater
};

// The (nodeid, dataid) of a finger row.
struct finger_data {
  std::int64_t nodeid = 0;
  std::int64_t dataid = 0;
};

// The finger's node id: 0, or no result, when there is no such finger.
std::int64_t get_node_from_finger(std::int64_t fingerid);
std::optional<std::int64_t> get_fingers_node_id(std::int64_t fingerid);

// How many fingers the item has, and their ids in table order.
std::int64_t get_number_of_fingers(std::int64_t dataid);
std::vector<std::int64_t> get_all_fingers(std::int64_t dataid);

// Prints "get_finger_data" and the id, then looks the finger up.
std::optional<finger_data> get_finger_data(std::int64_t fingerid);

// Places a finger of item `dataid` on node `nodeid` and records its signed,
// encrypted address. The finger row is committed first and stays whatever
// follows; a missing node or item, or an item without an AES key, prints a
// "#" line and adds no address row. Each step uses a connection of its own,
// so a failure part-way leaves the rows written before it.
//
// Throws common::Error when the node has no key pair, when the item's key
// or iv is not hexadecimal or not usable by AES (the message names the data
// id), and when a node's address is not valid UTF-8.
void insert_finger(std::int64_t nodeid, std::int64_t dataid);

// Places a finger of item `dataid` on node `nodeid` as insert_finger does,
// for programs that place fingers while others use the database: it prints
// nothing, signs and encrypts before it takes the write lock, and commits
// the finger row and its address row together or not at all. Returns the
// new finger's id; a node that holds a finger of the item already gets no
// second one (under any number of threads and programs placing at once):
// the id of the one it has is returned and nothing is written.
//
// Throws common::Error, leaving no row, when the node or the owned item is
// missing, the item has no AES key, the node has no key pair, or anything
// insert_finger fails on fails here (unusable key or iv, an address that
// is not valid UTF-8, the database).
std::int64_t place_finger(std::int64_t nodeid, std::int64_t dataid);

// The id of the first finger joining that node and item, or 0.
std::int64_t get_finger_id(std::int64_t nodeid, std::int64_t dataid);

// Counts one connection attempt to the finger. A success stamps
// last_connection_unixtime with the current UTC time as
// "YYYY-MM-DD HH:MM:SS"; a failure counts a fail as well. The finger's node
// row is left alone.
void update_finger_quality(std::int64_t finger_id, bool success);

// The id of a finger chosen at random, or no result when there is none.
std::optional<std::int64_t> get_random_finger_id();

// Fingers older than their item, for at most 10 items drawn at random:
// grouped by item in the drawn order, within an item in table order.
std::vector<stale_finger> get_stale_data_fingers();

// Deletes every finger of the owned item of that name and returns true, or
// returns false when there is no such item. Its address rows stay.
bool delete_fingers(std::string_view owned_data_name);

// The id of an owned item with fewer fingers than it wants, found among at
// most nine random draws; 0 when none of the draws finds one. Throws
// common::Error for a drawn item whose wanted_fingers is null.
std::int64_t get_dataid_needing_finger();

// Adds an address row; the digest is stored as a BLOB.
void add_address(std::int64_t dataid, std::string_view ip, std::string_view port,
                 std::string_view rsa_pub_key, const common::Bytes& digest,
                 std::string_view encrypted_address);

// The item's encrypted address texts (lowercase hex), in table order.
std::vector<std::string> get_encrypted_addresses(std::int64_t dataid);

// The address record text that insert_finger encrypts:
//   {"ip": IP, "port": PORT, "rsa_pub": KEY}
// each value a JSON string in ASCII, everything beyond ASCII and every
// control character escaped as \uXXXX (lowercase, surrogate pairs beyond
// U+FFFF). Throws common::Error when a value is not valid UTF-8.
std::string _make_address_record(std::string_view ip, std::string_view port,
                                 std::string_view rsa_pub);

// ---- For the node's other programs; these print nothing ----

// One address row. `digest` is the owner's signature over the finger
// node's address string (see rsa_helper::_make_address_string) as ASCII
// text: "0x" and lowercase hexadecimal digits. `encrypted_address` is the
// address record text (see _make_address_record) encrypted under the
// item's key and IV, as lowercase hexadecimal text. The finger node's
// pubkey, ip and port are also kept in the clear. A null column reads as
// the empty text, a null dataid as 0.
struct address_record {
  std::int64_t id = 0;
  std::string digest;
  std::string encrypted_address;
  std::int64_t dataid = 0;
  std::string ip;
  std::string port;
  std::string pubkey;
};

// The address rows of item `dataid`, in table order.
std::vector<address_record> get_address_records(std::int64_t dataid);

// The receiving side of an address record: decrypts `encrypted_address`
// with the item's `cipher`, parses the address record text, and checks
// `digest` with the signer's public key (`signer`, the item's owner) over
// the address string of the ip, port and key found. Returns the node the
// record names, from the encrypted text alone (the clear columns are not
// consulted), or no result when the text does not decrypt to an address
// record in its one spelling, or the digest is malformed or does not
// verify. Throws common::Error (bad_key) only for a signer that is no key.
std::optional<node_info> open_address_record(const address_record& record,
                                             const CipherHelper& cipher,
                                             const rsa_helper::key& signer);

}  // namespace vellamesh::database_query
