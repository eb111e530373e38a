// register_peer: a program of the node's other side, built against the
// installed vellamesh library. It points the library at a node folder (the
// folder that holds vellamesh.db), registers a peer, looks the peer up
// again and prints the fingerprints of the peer's key and the node's own.
//
//   register_peer NODE_FOLDER IP PORT PEER_PUBLIC_KEY_FILE
//
// The key file holds the peer's public key as key hex, as the tool writes
// public_key.
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <vellamesh/cryptography/fingerprint.h>
#include <vellamesh/store/database_query/keys.h>
#include <vellamesh/store/database_query/nodes.h>
#include <vellamesh/store/locator.h>
#include <vellamesh/version.h>

namespace {

namespace dq = vellamesh::database_query;
using vellamesh::fingerprint::of_key_hex;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!(in && text << in.rdbuf())) throw std::runtime_error("cannot read " + path);
  return text.str();
}

int register_peer(const std::string& node_folder, const std::string& ip, const std::string& port,
                  const std::string& key_file) {
  vellamesh::locator::set_program_directory(node_folder);
  const std::string key = read_text(key_file);
  // Prints the tool's "INSERT new node: " lines when the peer is new.
  dq::insert_node(ip, port, key);
  const std::int64_t id = dq::get_nodeid(ip, port, key);
  const auto peer = dq::get_node_data(id);
  if (!peer) throw std::runtime_error("the peer just registered is not in the database");
  std::cout << "peer " << id << ": " << peer->ip << " " << peer->port << " "
            << of_key_hex(peer->pubkey) << "\n";
  const auto own_key = dq::get_rsa_hex_keys().pubkey;
  std::cout << "node: " << (own_key ? of_key_hex(*own_key) : "no key pair yet") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: register_peer NODE_FOLDER IP PORT PEER_PUBLIC_KEY_FILE"
                 " (vellamesh " VELLAMESH_VERSION ")\n";
    return 2;
  }
  try {
    return register_peer(argv[1], argv[2], argv[3], argv[4]);
  } catch (const std::exception& e) {
    std::cerr << "register_peer: error: " << e.what() << "\n";
    return 1;
  }
}
