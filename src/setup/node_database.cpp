#include "setup/node_database.h"

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "store/live_format.h"
#include "store/node_check.h"
#include "store/source.h"

namespace vellamesh::node_database {

std::optional<std::string> problem() {
  return problem(database_connection::program_directory_source());
}

void require() { require(database_connection::program_directory_source()); }

std::optional<std::string> problem(const database_connection::source& node) {
  return node_check::foreign_database_problem(node);
}

void require(const database_connection::source& node) {
  if (auto found = problem(node)) throw common::Error(*found, common::ErrorCode::corrupt);
}

void upgrade_for_writing(const database_connection::source& node) {
  report_upgrade(node.database, live_format::prepare_for_writing(node).versions);
}

void report_upgrade(const std::filesystem::path& database, const format::upgrade_result& result) {
  if (const auto upgraded = format::upgrade_note(database, result)) note::print(*upgraded);
}

}  // namespace vellamesh::node_database
