// The tables of a node's database and the stamp that says which form of
// it a file holds: the one place that knows them. The creation runs these
// statements; every check of whether a file is a node's database asks
// here which tables, indexes and stamp it must hold. Plain data, below
// every unit that opens the database.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vellamesh::schema {

// The tables every node's database has, in the order they are created.
inline constexpr std::array<std::string_view, 7> kTables = {
    "node", "data_owned", "data_shared", "finger", "address", "folder", "rsa"};

// The stamp in the file's header. PRAGMA application_id marks the file as
// a node's database: "VLMS" in ASCII. PRAGMA user_version is the format
// version, which names a release's tables, indexes and settings:
//   0  unstamped, as earlier releases left it: the seven tables, with or
//      without the indexes, in either journal mode;
//   1  the seven tables, their indexes, the stamp.
// Both are written with the rest (at creation before the file takes its
// name, in an upgrade in its one transaction), so no node's file carries
// one without the other or the stamp without its tables. The journal mode is no part of a
// version: it cannot change inside a transaction, and the programs that
// write switch every version's file to WAL themselves.
inline constexpr std::int32_t kApplicationId = 0x564C4D53;
inline constexpr int kUnstampedVersion = 0;
inline constexpr int kFormatVersion = 1;

// One of the node's indexes: its name, and the statement that makes it.
struct index_statement {
  std::string_view name;
  std::string_view statement;
};

// The statements of one format version: a file of that version holds
// exactly these (as sqlite_schema stores their text), but for the indexes
// an unstamped file may lack.
struct version_statements {
  // In kTables' order.
  std::span<const std::string_view> tables;
  std::span<const index_statement> indexes;
  bool every_index_present = true;
};

// The statements of `version`, kUnstampedVersion to kFormatVersion.
const version_statements& statements_of(int version);

// The statements that write this release's stamp.
std::span<const std::string_view> stamp_statements();

// The statements that make a new node's database: its tables in kTables'
// order, then their indexes, then the stamp.
std::span<const std::string_view> creation_statements();

}  // namespace vellamesh::schema
