// place_and_open: the service side of a node, end to end, built against the
// installed vellamesh library. It opens a handle on a node folder (the
// folder that holds vellamesh.db), adds an owned item, registers a peer,
// places a finger of the item on the peer, reads the item's address records
// back and opens each as the receiving side does: as a peer that holds the
// item's AES key and IV and the owner's public key. A copy of each record
// with its digest changed shows the refusal of a tampered record.
//
//   place_and_open NODE_FOLDER ITEM_NAME IP PORT PEER_PUBLIC_KEY_FILE
//
// The key file holds the peer's public key as key hex, as the tool writes
// public_key. The handle prints nothing; the library's console lines and
// notes would go to sinks, so the program's own lines are all that reaches
// its standard output.
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <vellamesh/common/console.h>
#include <vellamesh/common/error.h>
#include <vellamesh/common/hex.h>
#include <vellamesh/common/note.h>
#include <vellamesh/cryptography/encryption.h>
#include <vellamesh/cryptography/fingerprint.h>
#include <vellamesh/cryptography/rsa_helper.h>
#include <vellamesh/node.h>
#include <vellamesh/store/database_query/database_query.h>
#include <vellamesh/version.h>

namespace {

namespace dq = vellamesh::database_query;
using vellamesh::fingerprint::of_key_hex;

// The key hex of a key file, less the line end an editor may add.
std::string read_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!(in && text << in.rdbuf())) throw std::runtime_error("cannot read " + path);
  std::string key = text.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

// What the owner hands a peer that is to read the item's records: the
// item's key and IV, and the owner's public key that signs them.
struct receiving_keys {
  vellamesh::CipherHelper cipher;
  vellamesh::rsa_helper::key signer;
};

receiving_keys receiving_side(const vellamesh::node& node, const std::string& item_name) {
  const auto item = node.owned_item(item_name);
  if (!item) throw std::runtime_error("the item just added is not in the database");
  const auto owner_key = node.public_key();
  if (!owner_key) throw std::runtime_error("the node has no key pair; run vellamesh there first");
  return {vellamesh::CipherHelper(vellamesh::hex::decode_secret(item->key),
                                  vellamesh::hex::decode(item->iv)),
          vellamesh::rsa_helper::parse_public_key_hex(*owner_key)};
}

void print_opened(const std::string& label, const dq::address_record& record,
                  const receiving_keys& side) {
  const auto node = dq::open_address_record(record, side.cipher, side.signer);
  std::cout << label << " " << record.id << ": ";
  if (node) std::cout << node->ip << " " << node->port << " " << of_key_hex(node->pubkey) << "\n";
  else std::cout << "refused\n";
}

int place_and_open(const std::string& node_folder, const std::string& item_name,
                   const std::string& ip, const std::string& port, const std::string& key_file) {
  const auto node = vellamesh::node::open(node_folder);
  const std::string key = read_key(key_file);
  const std::int64_t dataid = node.add_owned_item(item_name, item_name + ".txt");
  std::cout << "item " << dataid << ": " << item_name << "\n";
  const std::int64_t peer = node.register_peer(key, ip, port).id;
  std::cout << "peer " << peer << ": " << ip << " " << port << " " << of_key_hex(key) << "\n";
  std::cout << "finger " << node.place_finger(peer, dataid) << "\n";

  const receiving_keys side = receiving_side(node, item_name);
  for (const dq::address_record& record : node.address_records(dataid)) {
    print_opened("record", record, side);
    if (record.digest.empty()) continue;
    dq::address_record tampered = record;
    tampered.digest.back() = tampered.digest.back() == '1' ? '2' : '1';
    print_opened("tampered record", tampered, side);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: place_and_open NODE_FOLDER ITEM_NAME IP PORT PEER_PUBLIC_KEY_FILE"
                 " (vellamesh " VELLAMESH_VERSION ")\n";
    return 2;
  }
  vellamesh::console::set_sink([](std::string_view) {});
  vellamesh::note::set_sink([](std::string_view line) { std::clog << line << "\n"; });
  try {
    return place_and_open(argv[1], argv[2], argv[3], argv[4], argv[5]);
  } catch (const vellamesh::common::Error& e) {
    // A busy database is worth another try; the rest are not.
    std::cerr << "place_and_open: error (" << vellamesh::common::to_string(e.code())
              << (e.retryable() ? ", retryable" : "") << "): " << e.what() << "\n";
    return e.retryable() ? 75 : 1;
  } catch (const std::exception& e) {
    // Fatal conditions of the node (no database, say) arrive here too.
    std::cerr << "place_and_open: error: " << e.what() << "\n";
    return 1;
  }
}
