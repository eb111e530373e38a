#include "setup/setup.h"

#include <ctime>
#include <filesystem>
#include <string>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/keys.h"
#include "vellamesh/store/database_query/nodes.h"
#include "vellamesh/store/generate_database.h"
#include "vellamesh/store/locator.h"
#include "common/directory_lock.h"
#include "common/durable_file.h"
#include "common/paths.h"
#include "common/small_file.h"
#include "setup/command_line.h"
#include "setup/config_file.h"
#include "setup/file_modes.h"
#include "setup/identity.h"
#include "setup/key_files.h"
#include "setup/key_text.h"
#include "setup/node_database.h"
#include "setup/registration_notes.h"
#include "store/node_check.h"
#include "store/node_names.h"

namespace vellamesh::setup {

const std::string_view kDefaultConfig =
    "{\n"
    "\"ip\": \"127.0.0.1\",\n"
    "\"port\": 16384,\n"
    "\"unsecure_nick_name\": \"Alice\",\n"
    "\"LISTEN_READ_BYTES\": 10000,\n"
    "\"MAX_SIMULTANEOUS_CONNECTIONS\": 5,\n"
    "\"LISTEN_TIMEOUT_SECONDS\": 5,\n"
    "\"SERVER_SEND_PACKAGE_SIZE\": 32768,\n"
    "\"MAX_STORAGE_SPACE_OTHER_MB\": 1024,\n"
    "\"SWICHAROO_POLICY\": \"MAX_DOUBLE\",\n"
    "\"Policies are GRANT_ALL, MAX_DOUBLE\": \"\",\n"
    "\"SWICHAROO_MINSIZE_ACCEPT_ALL\": 65536,\n"
    "\"SWICHAROO_FILE_MAXSIZE_KB\": 32768\n"
    "}\n";

namespace {

const std::string kConfigPath = "./" + std::string(node_names::kConfigFileName);
using key_files::kPublicKeyFile;
using key_files::kSecretKeyFile;
constexpr int kNodeKeyBits = 4096;
// The registration's first console line, said before it refuses anything.
constexpr const char* kLoadLine = "Load up public key and insert it into our database:";

// Runs take turns: the program directory guards the database and the key
// pair, the working directory the key files, config.json and the clean-up
// of both (two installations may be run from one working directory). Both
// are held for the whole run, the start-up options included.
directory_lock::directory_locks lock_run() {
  std::error_code ec;
  const std::filesystem::path work_dir = std::filesystem::current_path(ec);
  if (ec) throw common::Error("cannot find the working directory: " + ec.message());
  return directory_lock::directory_locks({locator::module_path(), work_dir});
}

// Makes, stores and writes a new pair; returns its public key hex. Each key
// hex is encoded once, for the database and the key files alike.
std::string generate_key_pair() {
  console::print("setup: generate RSA keys");
  const auto pair = rsa_helper::generate_rsa_keypair(kNodeKeyBits);
  const common::SecretString prv_hex = rsa_helper::private_key_hex(pair.private_key);
  std::string pub_hex = rsa_helper::public_key_hex(pair.public_key);
  key_files::remove_leftovers();
  // Key files of another pair (a database that was lost) are set aside, not
  // overwritten, before anything else is written: a working directory that
  // cannot take the set-aside fails here, with the old files untouched.
  identity::report_set_aside(key_files::set_aside_other_pair({prv_hex.data(), prv_hex.size()},
                                                             pub_hex, std::time(nullptr)));
  // The key files are written, flushed and checked before the pair is
  // committed, so a working directory that cannot take them fails while the
  // pair exists nowhere; after the commit only their renames remain.
  durable_file::replacement secret_key(kSecretKeyFile, {prv_hex.data(), prv_hex.size()},
                                       durable_file::kOwnerOnly);
  durable_file::replacement public_key(kPublicKeyFile, pub_hex, durable_file::kShared);
  // The pair is committed before the key files take their names: a failure
  // then never leaves key files for a pair the database lacks, and a run
  // killed before the renames leaves them for the next run to name.
  database_query::set_rsa_hex(prv_hex, pub_hex);
  secret_key.commit();
  public_key.commit();
  return pub_hex;
}

// A stored pair that no node can use (too short, a factor not prime)
// signs what every peer refuses. It is the node's identity all the same:
// it is named, and no new pair is made in its place.
void require_usable(const rsa_helper::key_pair& pair) {
  try {
    rsa_helper::check_signs(pair.private_key);
  } catch (const common::Error& e) {
    throw common::Error("the key pair stored in " +
                            paths::shown(database_connection::get_database_file_path()) +
                            " cannot be used: " + e.what() + "; nothing was generated or changed",
                        common::ErrorCode::bad_key);
  }
}

// The stored pair's public key hex and what its key files hold, once they
// are completed where a killed run left them unnamed.
identity::node_keys load_key_pair(const rsa_helper::key_pair& pair) {
  console::print("setup: load RSA keys");
  require_usable(pair);
  const common::SecretString prv_hex = rsa_helper::private_key_hex(pair.private_key);
  const std::string_view prv{prv_hex.data(), prv_hex.size()};
  std::string pub_hex = rsa_helper::public_key_hex(pair.public_key);
  key_files::finish_interrupted_writes(prv, pub_hex);
  const auto secret = key_files::state_of(kSecretKeyFile, prv);
  const auto pub = key_files::state_of(kPublicKeyFile, pub_hex);
  return {std::move(pub_hex), secret, pub};
}

void write_default_config() {
  console::print(std::string("Generating a configuration file (") + kConfigPath + ") :");
  console::print("IMPORTANT NOTICE!");
  console::print("You need to configure this file with your local IP address");
  console::print("and chose a port for vellamesh!");
  console::print("This IP:PORT combo must be routed to vellamesh from outside.");
  durable_file::write(kConfigPath, kDefaultConfig, durable_file::kShared);
}

// A name that is taken is never written over: whatever holds it (a link
// into a disk not mounted yet, a FIFO) is left, and the run says so, as it
// does for a file from which the node's address cannot be read.
void prepare_config() {
  if (!config_file::name_taken(kConfigPath)) {
    write_default_config();
  } else if (auto problem = config_file::problem(kConfigPath)) {
    note::warn(*problem);
  }
}

// Modes the operator set are never changed; files that others can read
// while they hold the private key are named, with the fix.
void warn_about_modes() {
  for (const std::string& warning :
       file_modes::node_warnings(database_connection::get_database_file_path(), "."))
    note::warn(warning);
}

// A node's database made before WAL mode keeps a rollback journal, under
// which the operations of the node's other programs fail on each other's
// locks; the tool's first run on it switches it, once.
void switch_to_wal() {
  if (!database_connection::database_exists()) return;
  const auto outcome = database_connection::switch_to_wal();
  if (outcome == database_connection::wal_switch::switched)
    note::print(
        "switched the database to write-ahead logging (WAL), so that other programs "
        "of the node can read and write it at the same time");
  else if (outcome == database_connection::wal_switch::busy)
    note::warn("could not switch " + paths::shown(database_connection::get_database_file_path()) +
               " to write-ahead logging (WAL): another program held it throughout the wait of " +
               std::to_string(database_connection::kBusyTimeoutMs / 1000) +
               " s; it keeps its rollback journal for now, and a later run switches it");
  else if (outcome == database_connection::wal_switch::unsupported)
    note::warn(
        "the database cannot use write-ahead logging (WAL) on its file system and keeps "
        "its rollback journal: other programs of the node may fail on its locks");
}

// Other programs of the node write the same file, so what they put in it
// is named, once a run, and refused nothing: a trigger or a view runs with
// every statement the node's programs make.
void name_code_not_its_own() {
  if (!database_connection::database_exists()) return;
  const database_connection::source node = database_connection::program_directory_source();
  for (const format::finding& item : node_check::code_not_its_own(node))
    note::print("the node's database " + paths::shown(node.database) + " " +
                node_check::holding(item));
}

// A database of an earlier release's form is brought to this one's before
// the run writes anything in it, and a later release's refused before any
// other file of the node is made or changed.
void upgrade_database() {
  if (!database_connection::database_exists()) return;
  node_database::upgrade_for_writing(database_connection::program_directory_source());
}

// The initialisation sequence; returns the node's public key hex and what
// its key files hold.
identity::node_keys initialise() {
  console::print("[setup]");
  console::print("Welcome to the vellamesh setup!");
  // The key files' temporary files wait for the pair: a killed run may have
  // left them finished.
  durable_file::remove_leftovers(kConfigPath);
  if (!database_connection::database_exists()) {
    console::print("setup: generate database");
    generate_database::create_software_database();
  }
  identity::node_keys keys;
  if (const auto loaded = database_query::get_rsa_keypair(true)) {
    keys = load_key_pair(*loaded);
  } else {
    keys = {generate_key_pair(), key_files::file_state::matches, key_files::file_state::matches};
  }
  prepare_config();
  return keys;
}

// A private key is refused before anything is stored: in the node table
// it would be handed to every peer. A file that cannot be read is left to
// the registration, which says why.
void refuse_private_key(const std::string& key_file) {
  common::SecretString text;
  try {
    text = small_file::read_secret(key_file, "key file");
  } catch (const common::Error&) {
    return;
  }
  if (!key_text::holds_private_key_material({text.data(), text.size()})) return;
  console::print(kLoadLine);
  throw common::Error(registration_notes::private_key_refusal(key_file),
                      common::ErrorCode::bad_input);
}

// An address holds no control character: none has one, and the console
// line of the insert shows the IP as it stands. Refused before the key
// file is read.
void refuse_hidden_characters(const char* argument, const std::string& value) {
  if (note::is_plain(value)) return;
  console::print(kLoadLine);
  throw common::Error(std::string(argument) + " " + note::quoted(value) +
                          " holds a control character or a byte that is not UTF-8, which no "
                          "address has; nothing was stored",
                      common::ErrorCode::bad_input);
}

// The key hex of this node's own public key, or empty before it has one.
std::string own_public_key_hex() {
  return database_query::first_rsa_public_key_hex().value_or(std::string());
}

// The registration command, and then what it stored, said once the
// registration is done so that a failed one ends with its error line alone.
void register_node(std::span<const std::string> args) {
  const std::string& key_file = args[1];
  const std::string& ip = args[3];
  const std::string& port = args[4];
  refuse_hidden_characters("IP", ip);
  refuse_hidden_characters("port", port);
  refuse_private_key(key_file);
  const auto stored = database_query::insert_node_from_key_file(key_file, args[2], ip, port);
  for (const std::string& warning : registration_notes::warnings(key_file, stored.key, ip, port))
    note::warn(warning);
  if (auto own = registration_notes::own_key_warning(key_file, stored.key, own_public_key_hex()))
    note::warn(*own);
  registration_notes::report_outcome(stored.existed, stored.key, ip, port);
}

}  // namespace

void setup() { initialise(); }

int run(std::span<const std::string> args) {
  // Said before anything else, so that a mistyped command is seen before a
  // node is initialised in its place.
  if (const auto passed_over = command_line::passed_over_note(args)) note::print(*passed_over);
  const auto locks = lock_run();
  // Before anything reads or writes the database: a file there that is not
  // a node's is named and left as it is, rather than fail at a missing
  // table with no word of what to do.
  node_database::require();
  name_code_not_its_own();
  upgrade_database();
  switch_to_wal();
  generate_database::apply_startup_options(args);
  if (command_line::is_registration(args)) {
    register_node(args);
    warn_about_modes();
    return 0;
  }
  const identity::node_keys keys = initialise();
  // Said of the files as the run leaves them, before the closing line.
  warn_about_modes();
  identity::report_location(keys);
  return 0;
}

}  // namespace vellamesh::setup
