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

std::vector<database_query::node_row> node::nodes() const { return dq::get_nodes(state_->source); }

std::optional<database_query::node_info> node::node_data(std::int64_t nodeid) const {
  return dq::get_node_data(state_->source, nodeid);
}

std::optional<std::int64_t> node::random_node_id(bool only_validated_nodes) const {
  return dq::get_random_node_id(state_->source, only_validated_nodes
                                                    ? dq::drawn_from::validated_nodes
                                                    : dq::drawn_from::all_nodes);
}

peer_registration node::register_peer(std::string_view pubkey_hex, std::string_view ip,
                                      std::string_view port) const {
  return dq::register_peer(state_->source, pubkey_hex, ip, port);
}

void node::update_node_quality(std::int64_t nodeid, bool success) const {
  dq::update_node_quality(state_->source, nodeid,
                          success ? dq::attempt::succeeded : dq::attempt::failed);
}

std::int64_t node::add_owned_item(std::string_view name, std::string_view originalfilename) const {
  return dq::insert_data_owned(state_->source, name, originalfilename);
}

std::int64_t node::place_finger(std::int64_t nodeid, std::int64_t dataid) const {
  return dq::place_finger(state_->source, nodeid, dataid);
}

std::vector<database_query::address_record> node::address_records(std::int64_t dataid) const {
  return dq::get_address_records(state_->source, dataid);
}

std::optional<database_query::owned_link_data> node::owned_item(std::string_view name) const {
  return dq::get_link_data_by_name(state_->source, name);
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

}  // namespace vellamesh
