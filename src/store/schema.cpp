#include "store/schema.h"

#include <algorithm>
#include <string>

#include "vellamesh/common/error.h"

namespace vellamesh::schema {
namespace {

// The tables in kTables' order. CHAR columns have text affinity and
// INTEGER columns integer affinity; AUTOINCREMENT keeps keys from being
// reused after deletes.
constexpr std::array<std::string_view, kTables.size()> kTableStatements = {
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
};

// Indexes for the look-ups that would otherwise scan a whole table: an
// item's fingers (count, list, stale ones, delete, report), the finger of
// one node and item, a node by ip and port (and key), an item's address
// rows and a publisher's folder. An index keeps its entries of one key in
// ascending row id, so every look-up still yields its rows in table order.
constexpr std::array<index_statement, 5> kIndexes = {{
    {"finger_dataid", "CREATE INDEX finger_dataid ON finger (dataid)"},
    {"finger_nodeid_dataid", "CREATE INDEX finger_nodeid_dataid ON finger (nodeid, dataid)"},
    {"node_ip_port", "CREATE INDEX node_ip_port ON node (ip, port)"},
    {"address_dataid", "CREATE INDEX address_dataid ON address (dataid)"},
    {"folder_pubkey", "CREATE INDEX folder_pubkey ON folder (pubkey)"},
}};

constexpr std::array<std::string_view, 2> kStamp = {
    "PRAGMA application_id = 1447841107",
    "PRAGMA user_version = 1",
};

// The statements name what they make, and the stamp the constants.
constexpr bool makes(std::string_view statement, std::string_view words, std::string_view name,
                     std::string_view after) {
  return statement.starts_with(words) && statement.substr(words.size()).starts_with(name) &&
         statement.substr(words.size() + name.size()).starts_with(after);
}
constexpr bool statements_name_what_they_make() {
  for (std::size_t i = 0; i < kTables.size(); ++i)
    if (!makes(kTableStatements[i], "CREATE TABLE ", kTables[i], " (")) return false;
  return std::ranges::all_of(kIndexes, [](const index_statement& index) {
    return makes(index.statement, "CREATE INDEX ", index.name, " ON ");
  });
}
static_assert(statements_name_what_they_make());

constexpr std::int64_t trailing_number(std::string_view statement) {
  std::int64_t number = 0;
  for (char c : statement.substr(statement.rfind(' ') + 1)) number = number * 10 + (c - '0');
  return number;
}
static_assert(kStamp[0].starts_with("PRAGMA application_id = ") &&
              trailing_number(kStamp[0]) == kApplicationId);
static_assert(kStamp[1].starts_with("PRAGMA user_version = ") &&
              trailing_number(kStamp[1]) == kFormatVersion);

constexpr auto kCreation = [] {
  std::array<std::string_view, kTableStatements.size() + kIndexes.size() + kStamp.size()> all{};
  auto next = std::ranges::copy(kTableStatements, all.begin()).out;
  next = std::ranges::transform(kIndexes, next, &index_statement::statement).out;
  std::ranges::copy(kStamp, next);
  return all;
}();

// Earlier releases made the same tables, and at the last the same indexes,
// without a stamp.
constexpr version_statements kUnstamped{kTableStatements, kIndexes, false};
constexpr version_statements kVersion1{kTableStatements, kIndexes, true};

}  // namespace

const version_statements& statements_of(int version) {
  switch (version) {
    case kUnstampedVersion: return kUnstamped;
    case 1: return kVersion1;
    default:
      throw common::Error("no statements of format version " + std::to_string(version),
                          common::ErrorCode::bad_input);
  }
}

std::span<const std::string_view> stamp_statements() { return kStamp; }

std::span<const std::string_view> creation_statements() { return kCreation; }

}  // namespace vellamesh::schema
