// vellamesh_node_check: the cross-architecture check of scripts/cross-test.
// A node folder made on one machine (native or emulated) is read by the
// library built for another, which must find the same node in it.
//
//   vellamesh_node_check add-items NODE_FOLDER
//     stores four peers and four owned items with AES keys and IVs, for a
//     later `vellamesh --testrun` to place fingers on; one IV makes the
//     counter carry from the low 64-bit half into the high one, another
//     carries on through the whole high half
//   vellamesh_node_check verify NODE_FOLDER
//     checks the database (integrity_check), that its key pair is that of
//     public_key, and that every address record decrypts under its item's
//     key and IV to the record of its node and carries the node's own
//     signature; prints the fingerprint and the number of records
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vellamesh/common/hex.h"
#include "vellamesh/common/value.h"
#include "vellamesh/cryptography/encryption.h"
#include "vellamesh/cryptography/fingerprint.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/keys.h"
#include "vellamesh/store/locator.h"

namespace {

using namespace vellamesh;
namespace db = database_connection;
namespace dq = database_query;

struct item {
  const char* key;
  const char* iv;
};

constexpr item kItems[] = {
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "0000000000000000ffffffffffffffff"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "00ffffffffffffffffffffffffffffff"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "0123456789abcdef0123456789abcdef"},
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!(in && text << in.rdbuf())) throw std::runtime_error("cannot read " + path);
  return text.str();
}

void add_items() {
  int n = 0;
  for (const item& it : kItems) {
    ++n;
    db::insert("INSERT INTO node (ip, port, pubkey) VALUES (?, '17001', ?)",
               {"10.0.0." + std::to_string(n), "peer key " + std::to_string(n)});
    db::insert("INSERT INTO data_owned (name, originalfilename, key, iv) VALUES (?, 'f', ?, ?)",
               {"item" + std::to_string(n), std::string(it.key), std::string(it.iv)});
  }
}

void check(bool holds, const std::string& what) {
  if (!holds) throw std::runtime_error(what);
}

// Returns the ids of the items whose records were checked.
std::set<std::int64_t> verify_records(const rsa_helper::key& own_public) {
  std::set<std::int64_t> items;
  const auto rows = db::query_all(
      "SELECT a.ip, a.port, a.pubkey, a.digest, a.encrypted_address, d.key, d.iv, d.id "
      "FROM address a JOIN data_owned d ON d.id = a.dataid ORDER BY a.id");
  for (const auto& row : rows) {
    const std::string ip = common::as_text(row.at(0), "ip");
    const std::string port = common::as_text(row.at(1), "port");
    const std::string pubkey = common::as_text(row.at(2), "pubkey");
    const std::int64_t dataid = common::as_integer(row.at(7), "data id");
    const CipherHelper cipher(hex::decode_secret(common::as_text(row.at(5), "key")),
                              hex::decode(common::as_text(row.at(6), "iv")));
    const auto plain = cipher.decrypt(hex::decode(common::as_text(row.at(4), "record")));
    check(common::to_string(plain) == dq::_make_address_record(ip, port, pubkey),
          "the address record of data id " + std::to_string(dataid) + " does not decrypt");
    check(rsa_helper::verify_address_digest(rsa_helper::_make_address_string(ip, port, pubkey),
                                            std::get<common::Bytes>(row.at(3)), own_public),
          "the signature of an address record of data id " + std::to_string(dataid) +
              " does not verify");
    items.insert(dataid);
  }
  return items;
}

void verify(const std::string& folder) {
  check(db::query_one("PRAGMA integrity_check") == common::Value(std::string("ok")),
        "integrity_check does not find the database ok");
  const auto pair = dq::get_rsa_keypair(true);
  check(pair.has_value(), "the database holds no key pair");
  const std::string file_key = read_text(folder + "/public_key");
  check(rsa_helper::public_key_hex(pair->public_key) == file_key,
        "the database's key pair is not that of public_key");
  const auto items = verify_records(pair->public_key);
  check(items.size() == std::size(kItems), "not every item has a verified address record");
  std::cout << "node " << fingerprint::of_key_hex(file_key) << ": address records of "
            << items.size() << " items decrypt and verify\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command != "add-items" && command != "verify") {
    std::cerr << "usage: vellamesh_node_check add-items|verify NODE_FOLDER\n";
    return 2;
  }
  try {
    locator::set_program_directory(argv[2]);
    if (command == "add-items") add_items();
    else verify(argv[2]);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vellamesh_node_check: " << argv[2] << ": " << e.what() << "\n";
    return 1;
  }
}
