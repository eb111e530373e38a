#include "support/printers.h"

#include <string>

#include "vellamesh/common/hex.h"

namespace vellamesh::test_support {

void print_value(const common::Value& value, std::ostream* out) {
  struct printer {
    std::ostream* out;
    void operator()(std::monostate) const { *out << "NULL"; }
    void operator()(std::int64_t i) const { *out << "integer " << i; }
    void operator()(double d) const { *out << "real " << ::testing::PrintToString(d); }
    // Quoted, with the bytes a terminal would not show escaped.
    void operator()(const std::string& s) const { *out << "text " << ::testing::PrintToString(s); }
    void operator()(const common::Bytes& b) const { *out << "blob x'" << hex::encode(b) << '\''; }
  };
  std::visit(printer{out}, value);
}

}  // namespace vellamesh::test_support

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
