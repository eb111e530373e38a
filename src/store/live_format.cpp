#include "store/live_format.h"

#include <sqlite3.h>
#include <unistd.h>

#include "common/paths.h"

namespace vellamesh::live_format {

namespace {

// Whether this user may change the file: write it, and make its journal
// beside it. A program that may not only reads the node, as it is.
bool may_change(database_connection::connection& connection, const std::filesystem::path& file) {
  if (sqlite3_db_readonly(connection.handle(), "main") == 1) return false;
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  return ::access(file.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK) == 0;
}

format::description require_known(database_connection::connection& connection,
                                  const std::filesystem::path& file) {
  format::description as_is = format::describe(connection);
  if (auto refused = format::refusal_to_open(as_is, paths::shown(file))) throw std::move(*refused);
  return as_is;
}

}  // namespace

void require_known_format(database_connection::connection& connection,
                          const std::filesystem::path& file) {
  require_known(connection, file);
}

format::live_upgrade prepare_for_writing(database_connection::connection& connection,
                                         const std::filesystem::path& file) {
  if (may_change(connection, file)) return format::upgrade_live(connection, file);
  const format::description as_is = require_known(connection, file);
  return {{as_is.version, as_is.version}, as_is.findings};
}

void require_known_format(const database_connection::source& src) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(src.database, ec))
    require_known(*database_connection::lease(src), src.database);
}

format::live_upgrade prepare_for_writing(const database_connection::source& src) {
  return prepare_for_writing(*database_connection::lease(src), src.database);
}

}  // namespace vellamesh::live_format
