#include "setup/node_database.h"

#include "vellamesh/common/error.h"
#include "store/node_check.h"
#include "store/source.h"

namespace vellamesh::node_database {

std::optional<std::string> problem() {
  return node_check::foreign_database_problem(database_connection::program_directory_source());
}

void require() {
  if (auto found = problem()) throw common::Error(*found, common::ErrorCode::corrupt);
}

}  // namespace vellamesh::node_database
