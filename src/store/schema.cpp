#include "store/schema.h"

namespace vellamesh::schema {
namespace {

// The tables in the order they are created. CHAR columns have text affinity
// and INTEGER columns integer affinity; AUTOINCREMENT keeps keys from being
// reused after deletes.
constexpr std::array<std::string_view, 12> kStatements = {
    "CREATE TABLE node ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ip CHAR DEFAULT NULL, "
    "port CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL, "
    "connection_tries INTEGER DEFAULT 0, "
    "connection_fails INTEGER DEFAULT 0, "
    "last_connection_unixtime INTEGER DEFAULT 0)",

    "CREATE TABLE data_owned ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name CHAR DEFAULT NULL, "
    "originalfilename CHAR DEFAULT NULL, "
    "key CHAR DEFAULT NULL, "
    "iv CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL, "
    "data_version INTEGER DEFAULT 1, "
    "wanted_fingers INTEGER DEFAULT 10, "
    "address_list CHAR DEFAULT NULL, "
    "address_list_epoc_time INTEGER DEFAULT 0, "
    "UNIQUE (name))",

    "CREATE TABLE data_shared ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name CHAR DEFAULT NULL, "
    "originalfilename CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL, "
    "data_version INTEGER DEFAULT 1, "
    "UNIQUE (name, pubkey))",

    "CREATE TABLE finger ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "nodeid INTEGER DEFAULT NULL, "
    "dataid INTEGER DEFAULT NULL, "
    "data_version INTEGER DEFAULT 1, "
    "connection_tries INTEGER DEFAULT 0, "
    "connection_fails INTEGER DEFAULT 0, "
    "last_connection_unixtime INTEGER DEFAULT 0)",

    "CREATE TABLE address ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "pubkey CHAR DEFAULT NULL, "
    "ip CHAR DEFAULT NULL, "
    "port CHAR DEFAULT NULL, "
    "dataid INTEGER DEFAULT NULL, "
    "digest CHAR DEFAULT NULL, "
    "encrypted_address CHAR DEFAULT NULL)",

    "CREATE TABLE folder ("
    "folderid INTEGER PRIMARY KEY AUTOINCREMENT, "
    "pubkey CHAR DEFAULT NULL)",

    "CREATE TABLE rsa ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "privkey CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL)",

    // Indexes for the look-ups that would otherwise scan a whole table: an
    // item's fingers (count, list, stale ones, delete, report), the finger of
    // one node and item, a node by ip and port (and key), an item's address
    // rows and a publisher's folder. An index keeps its entries of one key in
    // ascending row id, so every look-up still yields its rows in table order.
    "CREATE INDEX finger_dataid ON finger (dataid)",
    "CREATE INDEX finger_nodeid_dataid ON finger (nodeid, dataid)",
    "CREATE INDEX node_ip_port ON node (ip, port)",
    "CREATE INDEX address_dataid ON address (dataid)",
    "CREATE INDEX folder_pubkey ON folder (pubkey)",
};

}  // namespace

std::span<const std::string_view> creation_statements() { return kStatements; }

}  // namespace vellamesh::schema
