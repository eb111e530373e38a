// Whether the file in the database's place is a node's database: a file
// the operator put there by mistake (an empty one, another program's) must
// be named, and left as it is, rather than fail later at a missing table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "store/format.h"
#include "store/source.h"

namespace vellamesh::node_database {

// No result when the database file is missing or holds the node's tables;
// otherwise the problem: "<absolute path> is not a node's database (...)"
// with what it lacks and what to do. Reads the file, never changes it.
std::optional<std::string> problem();

// Throws common::Error with problem() when there is one.
void require();

// The same for the database of `node` rather than the program directory's.
std::optional<std::string> problem(const database_connection::source& node);
void require(const database_connection::source& node);

// Before a program writes the node's database: an earlier release's form
// upgraded in place (a file this program may only read left as it is), a
// later release's or another program's refused (common::Error, nothing
// changed). An upgrade is told in one note.
void upgrade_for_writing(const database_connection::source& node);

// The note of an upgrade that changed `database`; nothing otherwise.
void report_upgrade(const std::filesystem::path& database, const format::upgrade_result& result);

}  // namespace vellamesh::node_database
