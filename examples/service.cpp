// service: where a node's network service starts, built against the
// installed vellamesh library, through a node handle alone. It opens the
// node folder (the folder that holds vellamesh.db), registers a peer, adds
// an owned item unless it is there, places a finger of it on the peer,
// opens the item's address records as the peer would (and refuses a
// tampered one), counts a connection to the peer, reads the registry page
// by page and checks the node.
//
//   service NODE_FOLDER ITEM_NAME IP PORT PEER_PUBLIC_KEY_FILE
//
// The key file holds the peer's public key as key hex, as the tool writes
// public_key. Every call of the handle is thread-safe and prints nothing,
// so a service shares one handle among its threads and writes its own lines.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <vellamesh/common/error.h>
#include <vellamesh/common/hex.h>
#include <vellamesh/cryptography/encryption.h>
#include <vellamesh/cryptography/fingerprint.h>
#include <vellamesh/cryptography/rsa_helper.h>
#include <vellamesh/node.h>
#include <vellamesh/version.h>

namespace {

using vellamesh::fingerprint::of_key_hex;

// Rows read from the registry at a time: a node of many peers is never
// read whole.
constexpr std::size_t kPage = 100;

// The key hex of a key file, less the line end an editor may add.
std::string read_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!(in && text << in.rdbuf())) throw std::runtime_error("cannot read " + path);
  std::string key = text.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

// The owned item of that name, added on the service's first start.
std::int64_t item_named(const vellamesh::node& node, const std::string& name) {
  if (const auto id = node.link_dataid_by_name(name)) return *id;
  return node.add_owned_item(name, name + ".txt");
}

void print_opened(const vellamesh::node& node, const std::string& label,
                  const vellamesh::database_query::address_record& record,
                  const vellamesh::CipherHelper& cipher, const vellamesh::rsa_helper::key& signer) {
  const auto named = node.open_address_record(record, cipher, signer);
  std::cout << label << " " << record.id << ": ";
  if (named)
    std::cout << named->ip << " " << named->port << " " << of_key_hex(named->pubkey) << "\n";
  else std::cout << "refused\n";
}

// The item's records as the peer holding its key and IV, and the owner's
// public key, opens them; a copy with its digest changed is refused.
void open_records(const vellamesh::node& node, const std::string& item_name, std::int64_t dataid) {
  const auto item = node.owned_item(item_name);
  const auto owner_key = node.public_key();
  if (!item || !owner_key) throw std::runtime_error("the node has no key pair or lost the item");
  const vellamesh::CipherHelper cipher(vellamesh::hex::decode_secret(item->key),
                                       vellamesh::hex::decode(item->iv));
  const auto signer = vellamesh::rsa_helper::parse_public_key_hex(*owner_key);
  for (const auto& record : node.address_records(dataid)) {
    print_opened(node, "record", record, cipher, signer);
    if (record.digest.empty()) continue;
    auto tampered = record;
    tampered.digest.back() = tampered.digest.back() == '1' ? '2' : '1';
    print_opened(node, "tampered record", tampered, cipher, signer);
  }
}

// The registry in pages, each after the last id read.
void list_peers(const vellamesh::node& node) {
  std::int64_t after = 0;
  for (auto page = node.nodes(after, kPage); !page.empty(); page = node.nodes(after, kPage)) {
    for (const auto& peer : page)
      std::cout << "node " << peer.id << ": " << peer.ip << " " << peer.port << " tries "
                << peer.connection_tries << " fails " << peer.connection_fails
                << (peer.last_connection_unixtime.empty() ? " never reached" : " reached") << "\n";
    after = page.back().id;
  }
}

int serve(const std::string& node_folder, const std::string& item_name, const std::string& ip,
          const std::string& port, const std::string& key_file) {
  const auto node = vellamesh::node::open(node_folder);
  const std::string key = read_key(key_file);

  const auto peer = node.register_peer(key, ip, port);
  std::cout << "peer " << peer.id << ": " << ip << " " << port << " " << of_key_hex(key)
            << (peer.existed ? " known" : " new") << "\n";
  const std::int64_t dataid = item_named(node, item_name);
  std::cout << "item " << dataid << ": " << item_name << "\n";
  std::cout << "finger " << node.place_finger(peer.id, dataid) << "\n";
  // Many placements or registrations at once belong in one batch, and a
  // busy failure is retried within the service's own deadline: this is
  // where they go.

  open_records(node, item_name, dataid);
  // After talking to the peer: what random_node_id(true) picks from.
  node.update_node_quality(peer.id, true);
  list_peers(node);

  const auto problems = node.check();
  for (const auto& problem : problems) std::cout << "problem: " << problem.text << "\n";
  std::cout << "check: " << (problems.empty() ? "whole" : "problems") << "\n";
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: service NODE_FOLDER ITEM_NAME IP PORT PEER_PUBLIC_KEY_FILE"
                 " (vellamesh " VELLAMESH_VERSION ")\n";
    return 2;
  }
  try {
    return serve(argv[1], argv[2], argv[3], argv[4], argv[5]);
  } catch (const vellamesh::common::Error& e) {
    // A busy database is worth another try; the rest are not.
    std::cerr << "service: error (" << vellamesh::common::to_string(e.code())
              << (e.retryable() ? ", retryable" : "") << "): " << e.what() << "\n";
    return e.retryable() ? 75 : 1;
  } catch (const std::exception& e) {
    std::cerr << "service: error: " << e.what() << "\n";
    return 1;
  }
}
