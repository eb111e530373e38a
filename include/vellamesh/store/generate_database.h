// Creation of the node's database, and the start-up options that create or
// fill it before the initialisation sequence runs.
#pragma once

#include <span>
#include <string>

namespace vellamesh::generate_database {

// Creates the database file and its seven tables. Fatal (status -1) when the
// file exists already.
void create_software_database();

// Fills the database with the fixed test nodes, data item and fingers.
void test();

// Acts on the first command-line argument: "--testrun" runs the test fill,
// "--generate" creates the database when its file is missing. Start-up goes
// on afterwards either way.
void apply_startup_options(std::span<const std::string> args);

}  // namespace vellamesh::generate_database
