#include "vellamesh/node.h"

#include <sys/stat.h>

#include "vellamesh/common/error.h"
#include "common/paths.h"
#include "node_folder.h"
#include "store/backup.h"
#include "store/connection_pool.h"
#include "store/database_query/sourced.h"
#include "store/node_check.h"
#include "store/node_names.h"

namespace vellamesh {
namespace {

namespace db = database_connection;
namespace dq = database_query;
namespace fs = std::filesystem;

fs::path config_in(const fs::path& folder, const fs::path& chosen) {
  if (chosen.empty()) return folder / node_names::kConfigFileName;
  return chosen.is_absolute() ? chosen : folder / chosen;
}

// Looked at before the engine opens anything, so that nothing is created
// in a folder that holds no node.
void require_database(const fs::path& database) {
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw node_names::no_node_database(database);
}

// The handle stores no empty address or name, which a service would only
// give by mistake; the free calls store what they are given.
void require_given(std::string_view value, std::string_view what) {
  if (value.empty())
    throw common::Error(std::string(what) + " is empty", common::ErrorCode::bad_input);
}

dq::attempt attempt_of(bool success) {
  return success ? dq::attempt::succeeded : dq::attempt::failed;
}

}  // namespace

node_folder::resolved node_folder::resolve(const fs::path& folder, const fs::path& config_file) {
  const fs::path absolute = paths::absolute(folder);
  return {absolute,
          {absolute / node_names::kDatabaseFileName,
           paths::absolute(config_in(absolute, config_file)), nullptr}};
}

struct node::state {
  fs::path folder;
  fs::path database;
  fs::path config;
  std::unique_ptr<db::connection_pool> pool;
  db::source source;
};

node::node(std::shared_ptr<state> shared) : state_(std::move(shared)) {}

node node::open(const fs::path& folder, node_options options) {
  // The engine's defaults, unless the program (or an earlier open) made
  // its settings; the deprecated option keeps its old meaning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  prepare_engine({.keep_memory_statistics = options.keep_memory_statistics});
#pragma GCC diagnostic pop
  const node_folder::resolved resolved = node_folder::resolve(folder, options.config_file);
  auto opened = std::make_shared<state>();
  opened->folder = resolved.folder;
  opened->database = resolved.source.database;
  opened->config = resolved.source.config;
  require_database(opened->database);
  opened->pool = std::make_unique<db::connection_pool>(opened->database, options.busy_timeout);
  opened->source = {opened->database, opened->config, opened->pool.get()};
  return node(std::move(opened));
}

const fs::path& node::folder() const { return state_->folder; }
const fs::path& node::database_file() const { return state_->database; }
const fs::path& node::config_file() const { return state_->config; }

std::vector<database_query::node_record> node::nodes() const {
  return dq::node_records(state_->source, 0, std::nullopt);
}

std::optional<database_query::node_record> node::node_data(std::int64_t nodeid) const {
  return dq::node_record_of(state_->source, nodeid);
}

std::optional<std::int64_t> node::random_node_id(bool only_validated_nodes) const {
  return dq::get_random_node_id(state_->source, only_validated_nodes
                                                    ? dq::drawn_from::validated_nodes
                                                    : dq::drawn_from::all_nodes);
}

peer_registration node::register_peer(std::string_view pubkey_hex, std::string_view ip,
                                      std::string_view port) const {
  require_given(ip, "a peer's ip");
  require_given(port, "a peer's port");
  return dq::register_peer(state_->source, pubkey_hex, ip, port);
}

void node::update_node_quality(std::int64_t nodeid, bool success) const {
  dq::update_node_quality(state_->source, nodeid, attempt_of(success));
}

std::int64_t node::add_owned_item(std::string_view name, std::string_view originalfilename) const {
  require_given(name, "an item's name");
  return dq::insert_data_owned(state_->source, name, originalfilename);
}

std::int64_t node::place_finger(std::int64_t nodeid, std::int64_t dataid) const {
  return dq::place_finger(state_->source, nodeid, dataid);
}

std::vector<database_query::address_record> node::address_records(std::int64_t dataid) const {
  return dq::get_address_records(state_->source, dataid);
}

std::optional<database_query::owned_link_data> node::owned_item(std::string_view name) const {
  return link_data_by_name(name);
}

std::optional<std::string> node::public_key() const {
  return dq::first_rsa_public_key_hex(state_->source);
}

void node::batch(const std::function<void(const node&)>& work) const {
  db::connection_pool& pool = *state_->pool;
  db::connection_lease lease = pool.lease();
  db::transaction transaction(*lease);
  const db::connection_pool::batch_scope open(pool, *lease);
  work(*this);
  transaction.commit();
}

// A backup or check reads the database as committed, on connections of its
// own: from inside a batch it would miss the batch's writes or wait for
// its lock.
void node::require_no_batch(std::string_view call) const {
  if (state_->pool->batch_connection() != nullptr)
    throw common::Error(std::string(call) + " cannot run inside a batch of the same node",
                        common::ErrorCode::bad_input);
}

std::vector<node_problem> node::check() const {
  require_no_batch("check");
  std::vector<std::string> found;
  try {
    found = node_check::problems(state_->source, state_->folder);
  } catch (const common::Error& e) {
    // A file put in the database's place since the handle was opened:
    // what it is, rather than a failed check.
    if (e.code() != common::ErrorCode::corrupt && e.code() != common::ErrorCode::not_found) throw;
    found = {e.what()};
  }
  std::vector<node_problem> problems;
  problems.reserve(found.size());
  for (std::string& text : found) problems.push_back({std::move(text)});
  return problems;
}

void node::backup(const fs::path& destination) const {
  require_no_batch("backup");
  backup::write_backup(state_->source, destination);
}

std::vector<database_query::node_record> node::nodes(std::int64_t after_id,
                                                     std::size_t at_most) const {
  return dq::node_records(state_->source, after_id, at_most);
}

bool node::node_exists(std::string_view ip, std::string_view port,
                       std::string_view rsa_pub_key) const {
  return dq::node_exists(state_->source, ip, port, rsa_pub_key);
}

std::int64_t node::nodeid(std::string_view ip, std::string_view port,
                          std::string_view rsa_pub_key) const {
  return dq::get_nodeid(state_->source, ip, port, rsa_pub_key);
}

std::optional<database_query::link_data> node::link_data_by_name_and_rsapub(
    std::string_view name, std::string_view rsa_pub) const {
  return dq::get_link_data_by_name_and_rsapub(state_->source, name, rsa_pub);
}

std::optional<database_query::owned_link_data> node::link_data_by_name(
    std::string_view name) const {
  return dq::get_link_data_by_name(state_->source, name);
}

std::optional<std::int64_t> node::link_dataid_by_name(std::string_view name) const {
  return dq::get_link_dataid_by_name(state_->source, name);
}

std::optional<database_query::link_data> node::link_data_by_dataid(std::int64_t dataid) const {
  return dq::get_link_data_by_dataid(state_->source, dataid);
}

std::optional<std::int64_t> node::random_local_data_id() const {
  return dq::get_random_local_data_id(state_->source);
}

std::optional<std::int64_t> node::wanted_fingers(std::int64_t dataid) const {
  return dq::get_wanted_fingers(state_->source, dataid);
}

bool node::delete_owned_data(std::string_view owned_data_name) const {
  return dq::delete_owned_data(state_->source, owned_data_name);
}

std::optional<std::string> node::originalfilename_from_data(std::string_view name,
                                                            std::string_view rsa_pub_key) const {
  return dq::get_originalfilename_from_data(state_->source, name, rsa_pub_key);
}

void node::insert_data_shared(std::string_view name, std::string_view originalfilename,
                              std::string_view pubkey) const {
  require_given(name, "an item's name");
  dq::insert_data_shared(state_->source, name, originalfilename, pubkey);
}

std::string node::folder(std::string_view pub_key) const {
  return dq::get_folder(state_->source, pub_key, dq::console_lines::none);
}

std::uint64_t node::shared_files_size() const {
  return dq::get_shared_files_size(state_->folder / node_names::kDataFolderName);
}

std::uint64_t node::owned_files_size() const {
  return dq::get_owned_files_size(state_->folder / node_names::kDataFolderName);
}

std::int64_t node::node_from_finger(std::int64_t fingerid) const {
  return dq::get_node_from_finger(state_->source, fingerid);
}

std::optional<std::int64_t> node::fingers_node_id(std::int64_t fingerid) const {
  return dq::get_fingers_node_id(state_->source, fingerid);
}

std::int64_t node::number_of_fingers(std::int64_t dataid) const {
  return dq::get_number_of_fingers(state_->source, dataid);
}

std::vector<std::int64_t> node::all_fingers(std::int64_t dataid) const {
  return dq::get_all_fingers(state_->source, dataid);
}

std::int64_t node::finger_id(std::int64_t nodeid, std::int64_t dataid) const {
  return dq::get_finger_id(state_->source, nodeid, dataid);
}

void node::update_finger_quality(std::int64_t finger_id, bool success) const {
  dq::update_finger_quality(state_->source, finger_id, attempt_of(success));
}

std::optional<std::int64_t> node::random_finger_id() const {
  return dq::get_random_finger_id(state_->source);
}

std::vector<database_query::stale_finger> node::stale_data_fingers() const {
  return dq::get_stale_data_fingers(state_->source);
}

bool node::delete_fingers(std::string_view owned_data_name) const {
  return dq::delete_fingers(state_->source, owned_data_name, dq::console_lines::none);
}

std::int64_t node::dataid_needing_finger() const {
  return dq::get_dataid_needing_finger(state_->source);
}

void node::add_address(std::int64_t dataid, std::string_view ip, std::string_view port,
                       std::string_view rsa_pub_key, const common::Bytes& digest,
                       std::string_view encrypted_address) const {
  require_given(ip, "an address's ip");
  require_given(port, "an address's port");
  dq::add_address(state_->source, dataid, ip, port, rsa_pub_key, digest, encrypted_address);
}

std::vector<std::string> node::encrypted_addresses(std::int64_t dataid) const {
  return dq::get_encrypted_addresses(state_->source, dataid);
}

std::optional<database_query::node_info> node::open_address_record(
    const database_query::address_record& record, const CipherHelper& cipher,
    const rsa_helper::key& signer) const {
  return dq::open_address_record(record, cipher, signer);
}

}  // namespace vellamesh
