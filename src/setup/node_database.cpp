#include "setup/node_database.h"

#include <iterator>
#include <set>
#include <vector>

#include <sqlite3.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/store/database_connection.h"
#include "store/schema.h"

namespace vellamesh::node_database {
namespace {

namespace db = database_connection;

// The node's tables the file lacks; no result when the engine does not
// take the file for a database at all.
std::optional<std::vector<std::string>> missing_tables() {
  auto connection = db::get_connection();
  std::set<std::string> present;
  try {
    for (const auto& row : connection.run("SELECT name FROM sqlite_master WHERE type = 'table'"))
      if (const auto* name = std::get_if<std::string>(&row.at(0))) present.insert(*name);
  } catch (const common::Error& e) {
    if (e.engine_code() != SQLITE_NOTADB) throw;
    return std::nullopt;
  }
  std::vector<std::string> missing;
  for (std::string_view table : schema::kTables)
    if (!present.contains(std::string(table))) missing.emplace_back(table);
  return missing;
}

}  // namespace

std::optional<std::string> problem() {
  if (!db::database_exists()) return std::nullopt;
  const auto missing = missing_tables();
  if (missing && missing->empty()) return std::nullopt;
  std::string what = "it is not an SQLite database";
  if (missing && missing->size() == schema::kTables.size()) {
    what = "it has none of the node's tables";
  } else if (missing) {
    what = "it lacks the table";
    if (missing->size() > 1) what += "s";
    for (std::size_t i = 0; i < missing->size(); ++i) what += (i == 0 ? " " : ", ") + (*missing)[i];
  }
  return note::printable(db::get_database_file_path().string()) + " is not a node's database (" +
         what +
         "); move it away to make a new node there, or put the node's database back in "
         "its place";
}

void require() {
  if (auto found = problem()) throw common::Error(*found, common::ErrorCode::corrupt);
}

}  // namespace vellamesh::node_database
