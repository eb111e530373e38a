// The command lines the tool takes, and what it tells the operator about
// one it does not take as it stands.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace vellamesh::command_line {

// The command lines the tool takes, as the notes name them.
inline constexpr const char* kUsage =
    "the tool takes no arguments (initialise the node), --generate, --testrun or "
    "--test_add_node KEYFILE NAME IP PORT";

// Whether the arguments ask for the node registration command: exactly
// "--test_add_node" and four more.
bool is_registration(std::span<const std::string> args);

// The note for arguments that start-up passes over: unknown arguments
// (the initialisation runs instead), --test_add_node with another number
// of arguments than four, and arguments after --generate or --testrun. No
// result for a command line that is taken as it stands.
std::optional<std::string> passed_over_note(std::span<const std::string> args);

}  // namespace vellamesh::command_line
