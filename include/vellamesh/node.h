// One node folder as a value: what the node's network service holds.
//
//   auto node = vellamesh::node::open("/srv/vellamesh");
//   for (const auto& peer : node.nodes()) ...
//
// A handle finds the node's database (<folder>/vellamesh.db) and its
// configuration (<folder>/config.json, or node_options::config_file) once,
// when it is opened, and depends on nothing else: not on the working
// directory, not on locator::set_program_directory. Two handles on two
// folders work side by side in one process.
//
// Every call is thread-safe, prints nothing, and runs on connections the
// handle keeps (a few idle ones, leased to a call and given back when it
// ends; as many as calls run at once) in write-ahead logging mode; a write takes the write lock
// when it begins and waits for it at most node_options::busy_timeout. Before each call the database
// file is checked to be the one the kept connections were opened on (its device and inode): a file
// moved, replaced or removed since is never written through them. The handle then reopens on the
// file now in place, once every connection on the earlier one has been given back, or fails with a
// common::Error naming the file (not_found when the folder no longer holds a node's database).
// Calls still running on the earlier file meanwhile make a call wait, at
// most busy_timeout, and then fail busy; the earlier file's committed log
// is written into it before the handle moves on, since the log keeps the
// database's name. The same holds for the whole process: no connection of
// the library (a handle's or a free call's) opens on a file of a path
// while connections on an earlier file of that path are open.
//
// The node's database of an earlier release's format is upgraded in place
// (in one transaction, its rows and identity unchanged) by node::open and
// again when the handle moves on to a file put in its place; a later
// release's is refused with newer_format, and nothing in it changes.
//
// A handle serves one node: node::open reads its identity (the public key
// of its first key pair). A file put in the database's place that holds
// another identity, or none, is never read or written by a call: every
// call fails with other_node, naming the file, while it is there. A
// restore of the node's own backup is followed as any replacement. On
// other_node a service stops serving (its peers would be told another
// node's data under this node's name), tells its operator which folder
// changed, and opens the node again once the operator confirms that the
// folder now holds the node it should serve.
//
// Failures are common::Error with a code; no call ends the process.
// Copies of a handle share its connections; the last one closes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellamesh/engine.h"
#include "vellamesh/store/database_query/data.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/nodes.h"

namespace vellamesh {

// The pragmas keep the deprecation to the programs that name the field,
// not every copy of the options (GCC warns in the implicit constructors).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct node_options {
  // The configuration file; empty means config.json in the node folder. A
  // relative path is taken against the folder.
  std::filesystem::path config_file;
  // The bound of one wait for a lock another connection holds.
  std::chrono::milliseconds busy_timeout{5000};
  // Process-wide, not the handle's: engine_options::keep_memory_statistics,
  // given to the engine by the process's first node::open when the program
  // has not called prepare_engine (vellamesh/engine.h), and ignored after.
  [[deprecated("process-wide: pass it to vellamesh::prepare_engine before opening nodes")]] bool
      keep_memory_statistics = false;
};
#pragma GCC diagnostic pop

using database_query::peer_registration;

// One thing wrong with a node, as vellamesh-key check reports it.
struct node_problem {
  std::string text;
};

class node {
 public:
  // Opens the node whose database is <folder>/vellamesh.db. Never creates a
  // node: a folder without a node's database is a common::Error with code
  // not_found, and nothing is created there. A file in the database's
  // place that is not a node's database is an Error (corrupt); one that is
  // no database at all carries the engine's SQLITE_NOTADB as engine_code;
  // one of a later release's format is an Error (newer_format), left
  // unchanged. A call on an open handle fails the same way when the
  // database's place holds nothing or a folder (not_found) or such a file
  // since.
  static node open(const std::filesystem::path& folder, node_options options = {});

  const std::filesystem::path& folder() const;
  const std::filesystem::path& database_file() const;
  const std::filesystem::path& config_file() const;

  // The node registry: every row by ascending id with its connection
  // record, or one row; nodes(after_id, at_most) reads them in pages (the
  // rows after `after_id`, at most `at_most`; pass the last id read to get
  // the next page, an empty page is the end).
  std::vector<database_query::node_record> nodes() const;
  std::optional<database_query::node_record> node_data(std::int64_t nodeid) const;
  // A peer chosen at random, never the node itself (the row whose ip and
  // port are the configuration file's address); with
  // `only_validated_nodes`, peers never reached are passed over. Throws
  // common::Error when the configuration file cannot be read.
  std::optional<std::int64_t> random_node_id(bool only_validated_nodes = true) const;
  // Stores a peer unless a row of the same ip, port and key is there
  // already, as one step: under any number of threads and processes, one
  // row per address and key. A text that is not the key hex of an RSA
  // public key, or whose key holds private key material as the tool's
  // registration finds it, is refused with bad_key (a private key is never
  // stored); an empty ip or port, or one with a control, format character
  // or line or paragraph separator with bad_input.
  peer_registration register_peer(std::string_view pubkey_hex, std::string_view ip,
                                  std::string_view port) const;
  void update_node_quality(std::int64_t nodeid, bool success) const;

  // The data catalogue: a new owned item with a fresh AES key and the
  // node's public key; returns its id. An empty name is refused (bad_input).
  std::int64_t add_owned_item(std::string_view name, std::string_view originalfilename) const;

  // Places a finger of item `dataid` on node `nodeid` with its signed,
  // encrypted address record, in one transaction; returns the finger's id.
  // A node that holds a finger of the item already gets no second one: the
  // id of the one it has is returned.
  std::int64_t place_finger(std::int64_t nodeid, std::int64_t dataid) const;
  std::vector<database_query::address_record> address_records(std::int64_t dataid) const;
  // The owned item of that name with its AES key and IV (what a peer that
  // reads the item's address records is handed), or no result.
  std::optional<database_query::owned_link_data> owned_item(std::string_view name) const;
  // The node's own public key hex (the first stored pair's), or no result
  // when the node has no key pair.
  std::optional<std::string> public_key() const;

  // Runs `work` as one write transaction on one of the handle's
  // connections: it takes the write lock when it begins (waiting at most
  // busy_timeout, or common::Error busy with `work` never run), and
  // commits once `work` returns, with one sync of the disk for all of it;
  // when `work` throws, nothing it wrote stays and the exception goes on
  // to the caller. Inside, the handle's calls on this thread (from `work`
  // itself, or the handle it is given, or a copy of it) run on the batch's
  // connection and see its writes: the look-ups, register_peer,
  // update_node_quality, add_owned_item and place_finger. Each write
  // inside is a savepoint: one that fails leaves the batch as it was
  // before it, for `work` to go on or to throw. A batch inside a batch joins
  // it as a savepoint too. Not inside: backup and check (common::Error
  // bad_input, nothing done); and calls from other threads, which are not
  // part of the batch and wait for its lock as any other writer does (a
  // thread of `work` that waits for them waits until busy). Keep `work`
  // short: every other writer of the node waits until it ends.
  void batch(const std::function<void(const node&)>& work) const;

  // What is wrong with the node (its database's integrity, its key pair,
  // the key files beside it), as vellamesh-key check reports it; empty
  // when the node is whole.
  std::vector<node_problem> check() const;

  // Writes a consistent copy of the database to `destination` while other
  // programs go on using the node: made by the engine's online backup,
  // owner-only, checked (integrity, a usable key pair) before it takes the
  // name, which it then takes in one rename: a file there before stays
  // whole until the copy is good. Refused (Error, nothing written): any
  // file the node folder holds or would make (the database and its -wal,
  // -shm and -journal, the key files and the pairs set aside, config.json,
  // the programs), however `destination` names it (the folder and a hard
  // link are compared by identity); an existing file that is no earlier
  // backup of a node; anything but a regular file there. It reads
  // through the handle's connections, and waits for a lock as every call
  // does, at most busy_timeout (Error busy, nothing written).
  void backup(const std::filesystem::path& destination) const;

  // ---- The other service calls ----
  // Each is the free call of vellamesh/store/database_query/ named the same
  // with its leading get_ dropped: the same parameters, results and errors,
  // on this node, printing nothing (not even the line a free call prints,
  // as delete_fingers does). The calls that exist to print (reports,
  // insert_node, insert_finger, get_finger_data, try_update_address_list)
  // and the key pair's (the tool's) stay free calls only. An empty ip, port
  // or item name given to a call that stores one is refused with bad_input.

  // The node registry (nodes.h).
  std::vector<database_query::node_record> nodes(std::int64_t after_id, std::size_t at_most) const;
  bool node_exists(std::string_view ip, std::string_view port, std::string_view rsa_pub_key) const;
  std::int64_t nodeid(std::string_view ip, std::string_view port,
                      std::string_view rsa_pub_key) const;

  // The data catalogue (data.h). owned_item above is link_data_by_name.
  std::optional<database_query::link_data> link_data_by_name_and_rsapub(
      std::string_view name, std::string_view rsa_pub) const;
  std::optional<database_query::owned_link_data> link_data_by_name(std::string_view name) const;
  std::optional<std::int64_t> link_dataid_by_name(std::string_view name) const;
  std::optional<database_query::link_data> link_data_by_dataid(std::int64_t dataid) const;
  std::optional<std::int64_t> random_local_data_id() const;
  std::optional<std::int64_t> wanted_fingers(std::int64_t dataid) const;
  bool delete_owned_data(std::string_view owned_data_name) const;
  std::optional<std::string> originalfilename_from_data(std::string_view name,
                                                        std::string_view rsa_pub_key) const;
  void insert_data_shared(std::string_view name, std::string_view originalfilename,
                          std::string_view pubkey) const;
  // The publisher's folder name (get_folder), not the node folder above.
  std::string folder(std::string_view pub_key) const;
  // The sizes of the files under <folder>/data/ (the free calls read
  // ./data/ of the working directory).
  std::uint64_t shared_files_size() const;
  std::uint64_t owned_files_size() const;

  // Fingers (fingers.h).
  std::int64_t node_from_finger(std::int64_t fingerid) const;
  std::optional<std::int64_t> fingers_node_id(std::int64_t fingerid) const;
  std::int64_t number_of_fingers(std::int64_t dataid) const;
  std::vector<std::int64_t> all_fingers(std::int64_t dataid) const;
  std::int64_t finger_id(std::int64_t nodeid, std::int64_t dataid) const;
  void update_finger_quality(std::int64_t finger_id, bool success) const;
  std::optional<std::int64_t> random_finger_id() const;
  std::vector<database_query::stale_finger> stale_data_fingers() const;
  bool delete_fingers(std::string_view owned_data_name) const;
  std::int64_t dataid_needing_finger() const;

  // Address records (fingers.h); open_address_record reads no database.
  void add_address(std::int64_t dataid, std::string_view ip, std::string_view port,
                   std::string_view rsa_pub_key, const common::Bytes& digest,
                   std::string_view encrypted_address) const;
  std::vector<std::string> encrypted_addresses(std::int64_t dataid) const;
  std::optional<database_query::node_info> open_address_record(
      const database_query::address_record& record, const CipherHelper& cipher,
      const rsa_helper::key& signer) const;

  struct state;  // the resolved paths and the kept connections

 private:
  explicit node(std::shared_ptr<state> shared);
  void require_no_batch(std::string_view call) const;
  std::shared_ptr<state> state_;
};

}  // namespace vellamesh
