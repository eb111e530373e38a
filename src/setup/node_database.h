// Whether the file in the database's place is a node's database: a file
// the operator put there by mistake (an empty one, another program's) must
// be named, and left as it is, rather than fail later at a missing table.
#pragma once

#include <optional>
#include <string>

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

}  // namespace vellamesh::node_database
