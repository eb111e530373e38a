#include "vellamesh/store/generate_database.h"

#include <string>
#include <string_view>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "store/generate_database_sourced.h"
#include "store/schema.h"

namespace vellamesh::generate_database {

void create_software_database() {
  create_software_database(database_connection::program_directory_source());
}

void create_software_database(const database_connection::source& node) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(node.database, ec))
    common::fatal("The database already exists.", common::kStatusDatabaseExists, node.database);
  console::print("Creating database:");
  // The file takes the database's name only once all seven tables exist,
  // so an interrupted creation leaves no database rather than a broken one.
  database_connection::new_database database(node.database);
  console::print("Creating tables:");
  for (std::string_view statement : schema::creation_statements())
    database.connection().run(statement);
  database.publish();
  console::print("Database created.");
}

void apply_startup_options(std::span<const std::string> args) {
  if (args.empty()) return;
  if (args[0] == "--testrun") {
    console::print("[generate_database] Testrun");
    test();
  } else if (args[0] == "--generate") {
    if (!database_connection::database_exists()) create_software_database();
  }
}

}  // namespace vellamesh::generate_database
