// What stands between a node folder and a node that runs as its operator
// expects: the check that vellamesh-key check prints and node::check
// returns, one text per problem.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/format.h"
#include "store/source.h"

namespace vellamesh::node_check {

// No result when the file at the source's database path is missing or
// holds the node's tables; otherwise the problem: "<path> is not a node's
// database (...)" with what it lacks and what to do. Reads the file, never
// changes it.
std::optional<std::string> foreign_database_problem(const database_connection::source& src);

// The problems of the node: a database that is missing, is not a node's,
// fails the engine's integrity check, is of another format version than
// the current one or holds what is not the node's own (a trigger, a view,
// a table or an index of another program's, a table changed); no usable
// key pair in it, or an unusable one in a later row; key files in
// `key_folder` that are missing or not that pair; key material others can
// read. Reads the database as a file from elsewhere (nothing in it runs),
// read only: changes nothing, and upgrades nothing.
std::vector<std::string> problems(const database_connection::source& src,
                                  const std::filesystem::path& key_folder);

// A finding as a problem says it after the file: "holds the trigger t,
// which is not the node's own", "holds no index i".
std::string holding(const format::finding& item);

// The triggers and views in the node's database that are not its own, in
// the order of its schema. Reads the schema alone, running nothing.
std::vector<format::finding> code_not_its_own(const database_connection::source& src);

}  // namespace vellamesh::node_check
