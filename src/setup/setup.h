// The program's entry: start-up order and the node initialisation sequence.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vellamesh::setup {

// The default configuration text, byte for byte.
extern const std::string_view kDefaultConfig;

// Prepares a node: database, key pair, key files and configuration file.
// Whatever already exists is loaded or left as it is.
void setup();

// Runs the program with the arguments after its name; returns the status.
// Runs take their turns: each holds advisory locks on the program directory
// and the working directory until it ends. A run that finds them held says
// so on standard error and waits, at most 60 s. Arguments it passes over
// are named on standard error first; a run that initialised or loaded the
// node ends with a line there naming the database and the key's
// fingerprint.
int run(std::span<const std::string> args);

}  // namespace vellamesh::setup
