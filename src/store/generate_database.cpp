#include "store/generate_database.h"

#include <array>
#include <string_view>

#include "common/console.h"
#include "common/error.h"
#include "store/database_connection.h"

namespace generate_database {
namespace {

// The tables in the order they are created. CHAR columns have text affinity
// and INTEGER columns integer affinity; AUTOINCREMENT keeps keys from being
// reused after deletes.
constexpr std::array<std::string_view, 7> kTables = {
    "CREATE TABLE node ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ip CHAR DEFAULT NULL, "
    "port CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL, "
    "connection_tries INTEGER DEFAULT 0, "
    "connection_fails INTEGER DEFAULT 0, "
    "last_connection_unixtime INTEGER DEFAULT 0)",

    "CREATE TABLE data_owned ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name CHAR DEFAULT NULL, "
    "originalfilename CHAR DEFAULT NULL, "
    "key CHAR DEFAULT NULL, "
    "iv CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL, "
    "data_version INTEGER DEFAULT 1, "
    "wanted_fingers INTEGER DEFAULT 10, "
    "address_list CHAR DEFAULT NULL, "
    "address_list_epoc_time INTEGER DEFAULT 0, "
    "UNIQUE (name))",

    "CREATE TABLE data_shared ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name CHAR DEFAULT NULL, "
    "originalfilename CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL, "
    "data_version INTEGER DEFAULT 1, "
    "UNIQUE (name, pubkey))",

    "CREATE TABLE finger ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "nodeid INTEGER DEFAULT NULL, "
    "dataid INTEGER DEFAULT NULL, "
    "data_version INTEGER DEFAULT 1, "
    "connection_tries INTEGER DEFAULT 0, "
    "connection_fails INTEGER DEFAULT 0, "
    "last_connection_unixtime INTEGER DEFAULT 0)",

    "CREATE TABLE address ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "pubkey CHAR DEFAULT NULL, "
    "ip CHAR DEFAULT NULL, "
    "port CHAR DEFAULT NULL, "
    "dataid INTEGER DEFAULT NULL, "
    "digest CHAR DEFAULT NULL, "
    "encrypted_address CHAR DEFAULT NULL)",

    "CREATE TABLE folder ("
    "folderid INTEGER PRIMARY KEY AUTOINCREMENT, "
    "pubkey CHAR DEFAULT NULL)",

    "CREATE TABLE rsa ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "privkey CHAR DEFAULT NULL, "
    "pubkey CHAR DEFAULT NULL)",
};

}  // namespace

void create_software_database() {
  if (database_connection::database_exists())
    common::fatal("The database already exists.", common::kStatusDatabaseExists);
  console::print("Creating database:");
  auto connection = database_connection::get_connection(false);
  console::print("Creating tables:");
  // Each table takes effect at once, as its own autocommitted statement.
  for (std::string_view table : kTables) connection.run(table);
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

}  // namespace generate_database

namespace generate_database {
void test() { throw common::Error("the test fill is not built yet"); }
}  // namespace generate_database
