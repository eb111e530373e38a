// The live node's database brought to this release's format by the first
// program that opens it for writing: the tool's run, the key tool's
// restores, a node handle's kept connections. One place for every entry,
// so that each refuses and upgrades alike.
#pragma once

#include <filesystem>

#include "vellamesh/store/database_connection.h"
#include "store/format.h"
#include "store/source.h"

namespace vellamesh::live_format {

// Upgrades the connection's database (`file`, as errors and notes name it)
// with format::upgrade_live, unless this program may only read it (a
// read-only connection, file or folder), when it is served as it is and
// changes nothing. Either way a newer or foreign file is refused (common::Error,
// newer_format or corrupt, nothing changed).
format::live_upgrade prepare_for_writing(database_connection::connection& connection,
                                         const std::filesystem::path& file);

// The same on a connection of `src`.
format::live_upgrade prepare_for_writing(const database_connection::source& src);

// Refuses, as prepare_for_writing() does, a newer or foreign file at the
// database path of `src` (none there is no refusal), changing nothing: for
// a program that replaces what the file holds.
void require_known_format(const database_connection::source& src);
// The same on the connection's database, `file` as the errors name it.
void require_known_format(database_connection::connection& connection,
                          const std::filesystem::path& file);

}  // namespace vellamesh::live_format
