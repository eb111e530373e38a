#include "support/printers.h"

#include <string>

namespace vellamesh::database_query {

namespace {

std::string quoted(const std::string& text) { return ::testing::PrintToString(text); }

}  // namespace

void PrintTo(const node_info& node, std::ostream* out) {
  *out << "{ip " << quoted(node.ip) << ", port " << quoted(node.port) << ", pubkey "
       << quoted(node.pubkey) << '}';
}

void PrintTo(const node_row& node, std::ostream* out) {
  *out << "{id " << node.id << ", ip " << quoted(node.ip) << ", port " << quoted(node.port)
       << ", pubkey " << quoted(node.pubkey) << '}';
}

void PrintTo(const address_record& record, std::ostream* out) {
  *out << "{id " << record.id << ", digest " << quoted(record.digest) << ", encrypted_address "
       << quoted(record.encrypted_address) << ", dataid " << record.dataid << ", ip "
       << quoted(record.ip) << ", port " << quoted(record.port) << ", pubkey "
       << quoted(record.pubkey) << '}';
}

void PrintTo(const finger_data& finger, std::ostream* out) {
  *out << "{nodeid " << finger.nodeid << ", dataid " << finger.dataid << '}';
}

void PrintTo(const stale_finger& finger, std::ostream* out) {
  *out << "{id " << finger.id << ", nodeid " << finger.nodeid << ", dataid " << finger.dataid
       << ", data_version " << finger.data_version << ", item_data_version "
       << finger.item_data_version << '}';
}

void PrintTo(const link_data& link, std::ostream* out) {
  *out << "{name " << quoted(link.name) << ", originalfilename " << quoted(link.originalfilename)
       << '}';
}

}  // namespace vellamesh::database_query
