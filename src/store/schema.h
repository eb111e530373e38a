// The tables of a node's database: the one place that knows them. The
// creation runs these statements; every check of whether a file is a
// node's database asks here which tables it must hold. Plain data, below
// every unit that opens the database.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace vellamesh::schema {

// The tables every node's database has, in the order they are created.
inline constexpr std::array<std::string_view, 7> kTables = {
    "node", "data_owned", "data_shared", "finger", "address", "folder", "rsa"};

// The statements that make a new node's database: its tables in kTables'
// order, then their indexes.
std::span<const std::string_view> creation_statements();

}  // namespace vellamesh::schema
