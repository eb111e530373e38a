#include "vellamesh/store/database_query/fingers.h"

#include "store/database_query/sourced.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "vellamesh/common/value.h"
#include "vellamesh/cryptography/encryption.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/data.h"
#include "vellamesh/store/database_query/keys.h"
#include "vellamesh/store/database_query/nodes.h"
#include "common/scope_exit.h"

namespace vellamesh::database_query {
namespace {

namespace db = database_connection;

// Draws that get_dataid_needing_finger makes before it gives up.
constexpr int kNeedingFingerDraws = 9;

std::int64_t integer_or_zero(const common::Value& v, std::string_view what) {
  return common::as_optional_integer(v, what).value_or(0);
}

std::vector<std::int64_t> first_column_integers(const std::vector<common::Row>& rows,
                                                std::string_view what) {
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(common::as_integer(row.at(0), what));
  return out;
}

// One JSON string in ASCII; the strict handler refuses invalid UTF-8
// instead of replacing or passing it through.
std::string json_string(std::string_view value, std::string_view what) {
  try {
    return nlohmann::json(std::string(value))
        .dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    throw common::Error(std::string(what) + " is not valid UTF-8", common::ErrorCode::bad_input);
  }
}

// The node's own private key. Without a stored pair there is nothing to
// sign with, which ends the placement.
rsa_helper::key own_private_key(const db::source& src) {
  const rsa_hex_keys keys = get_rsa_hex_keys(src);
  if (!keys.privkey)
    throw common::Error("the node has no RSA key pair in the database",
                        common::ErrorCode::not_found);
  return rsa_helper::parse_private_key_hex(*keys.privkey);
}

// The owned item with that id, or no result after printing why.
std::optional<owned_link_data> find_owned_item(const db::source& src, std::int64_t dataid) {
  const auto link = get_link_data_by_dataid(src, dataid);
  if (!link) {
    console::print("#get_link_data_by_dataid error, dataid:", dataid);
    return std::nullopt;
  }
  auto item = get_link_data_by_name(src, link->name);
  if (!item) {
    console::print("#get_link_data_by_name error, name:", link->name);
    return std::nullopt;
  }
  return item;
}

struct item_cipher_key {
  common::SecretBytes key;
  common::Bytes iv;
};

std::string data_id_text(std::int64_t dataid) { return "data id " + std::to_string(dataid); }

// Decodes the item's stored key and iv; the key text is wiped either way.
item_cipher_key decode_item_key(owned_link_data& item, std::int64_t dataid) {
  const common::scope_exit wipe([&item] { common::cleanse(item.key); });
  const std::string owner = data_id_text(dataid);
  return {hex::decode_secret(item.key, "AES key of " + owner),
          hex::decode(item.iv, "AES iv of " + owner)};
}

// The record encrypted under the item's key and IV, as lowercase hex.
std::string encrypt_record(item_cipher_key key, std::int64_t dataid, std::string_view record) {
  try {
    const CipherHelper cipher(std::move(key.key), std::move(key.iv));
    return hex::encode(cipher.encrypt(record));
  } catch (const common::Error& e) {
    throw common::Error(
        "cannot encrypt the address record of " + data_id_text(dataid) + ": " + e.what(), e.code());
  }
}

// A digest as stored: a BLOB of ASCII bytes, or text written by another
// program.
std::string digest_text(const common::Value& v) {
  if (const auto* bytes = std::get_if<common::Bytes>(&v)) return common::to_string(*bytes);
  return common::as_text_or_empty(v, "address digest");
}

// The address record that `text` is in its one spelling, or no result.
std::optional<node_info> parse_address_record(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.size() != 3) return std::nullopt;
  for (const char* member : {"ip", "port", "rsa_pub"})
    if (!json.contains(member) || !json[member].is_string()) return std::nullopt;
  node_info node{json["ip"], json["port"], json["rsa_pub"]};
  // Another member order or escaping is not what a placement writes.
  if (_make_address_record(node.ip, node.port, node.pubkey) != text) return std::nullopt;
  return node;
}

bool digest_verifies(const address_record& record, const node_info& node,
                     const rsa_helper::key& signer) {
  const common::Bytes message = rsa_helper::_make_address_string(node.ip, node.port, node.pubkey);
  try {
    return rsa_helper::verify_address_digest(message, common::to_bytes(record.digest), signer);
  } catch (const common::Error& e) {
    if (e.code() == common::ErrorCode::bad_input) return false;  // not hexadecimal
    throw;
  }
}

// The key and iv of the owned item with that id, without a line on the
// console: a missing item or key is an error of the caller's placement.
item_cipher_key owned_item_key(const db::source& src, std::int64_t dataid) {
  auto rows = db::query_all(src, "SELECT key, iv FROM data_owned WHERE id = ?", {dataid});
  if (rows.empty())
    throw common::Error("no owned item with " + data_id_text(dataid), common::ErrorCode::not_found);
  owned_link_data item;
  item.key = common::as_optional_text(rows[0].at(0), "AES key").value_or("");
  item.iv = common::as_optional_text(rows[0].at(1), "AES iv").value_or("");
  if (auto* text = std::get_if<std::string>(&rows[0][0])) common::cleanse(*text);
  if (item.key.empty())
    throw common::Error("no AES key for " + data_id_text(dataid), common::ErrorCode::not_found);
  return decode_item_key(item, dataid);
}

// The node's oldest private key, as get_rsa_hex_keys picks it, without its
// warning about several pairs.
rsa_helper::key own_private_key_quietly(const db::source& src) {
  const auto stored = first_rsa_hex_keys(src);
  if (!stored || !stored->privkey)
    throw common::Error("the node has no RSA key pair in the database",
                        common::ErrorCode::not_found);
  return rsa_helper::parse_private_key_hex(
      std::string_view(stored->privkey->data(), stored->privkey->size()));
}

// The id of the first finger joining the node and the item, or no result.
std::optional<std::int64_t> held_finger(db::connection& connection, std::int64_t nodeid,
                                        std::int64_t dataid) {
  const auto rows =
      connection.run("SELECT id FROM finger WHERE nodeid = ? AND dataid = ? ORDER BY id LIMIT 1",
                     {nodeid, dataid});
  if (rows.empty()) return std::nullopt;
  return common::as_integer(rows[0].at(0), "finger id");
}

// The finger and its address row in one transaction. The node and the item
// are checked again under the write lock, so a finger never outlives a row
// that another program deleted after they were read; and a node holding a
// finger of the item already (placed by another thread or program since the
// first look) gets none: that finger's id is returned.
std::int64_t store_placement(const db::source& src, std::int64_t nodeid, std::int64_t dataid,
                             const node_info& node, const common::Bytes& digest,
                             const std::string& encrypted) {
  db::source_write write(src);
  if (const auto held = held_finger(write.connection(), nodeid, dataid)) return *held;
  const auto rows = write.connection().run(
      "INSERT INTO finger (nodeid, dataid) SELECT ?, ? WHERE EXISTS (SELECT 1 FROM node WHERE "
      "id = ?) AND EXISTS (SELECT 1 FROM data_owned WHERE id = ?) RETURNING id",
      {nodeid, dataid, nodeid, dataid});
  if (rows.empty())
    throw common::Error("node " + std::to_string(nodeid) + " or " + data_id_text(dataid) +
                            " was deleted during the placement",
                        common::ErrorCode::not_found);
  write.connection().run(
      "INSERT INTO address (pubkey, ip, port, dataid, digest, encrypted_address) "
      "VALUES(?, ?, ?, ?, ?, ?)",
      {node.pubkey, node.ip, node.port, dataid, digest, encrypted});
  write.commit();
  return common::as_integer(rows[0].at(0), "finger id");
}

void report_missing_node() {
  console::print("");
  console::print("#Error insert_finger() cannot find nodeid");
  console::print("");
}

}  // namespace

std::int64_t get_node_from_finger(const db::source& src, std::int64_t fingerid) {
  return get_fingers_node_id(src, fingerid).value_or(0);
}

std::optional<std::int64_t> get_fingers_node_id(const db::source& src, std::int64_t fingerid) {
  return common::integer_result(
      db::query_one(src, "SELECT nodeid FROM finger WHERE id = ?", {fingerid}), "finger node id");
}

std::int64_t get_number_of_fingers(const db::source& src, std::int64_t dataid) {
  return common::integer_result(
             db::query_one(src, "SELECT COUNT(*) FROM finger WHERE dataid = ?", {dataid}),
             "finger count")
      .value_or(0);
}

std::vector<std::int64_t> get_all_fingers(const db::source& src, std::int64_t dataid) {
  return first_column_integers(
      db::query_all(src, "SELECT id FROM finger WHERE dataid = ?", {dataid}), "finger id");
}

std::optional<finger_data> get_finger_data(const db::source& src, std::int64_t fingerid) {
  console::print("get_finger_data", fingerid);
  const auto rows =
      db::query_all(src, "SELECT nodeid, dataid FROM finger WHERE id = ?", {fingerid});
  if (rows.empty()) return std::nullopt;
  const auto& row = rows.front();
  return finger_data{integer_or_zero(row.at(0), "finger node id"),
                     integer_or_zero(row.at(1), "finger data id")};
}

void insert_finger(const db::source& src, std::int64_t nodeid, std::int64_t dataid) {
  db::insert(src, "INSERT INTO finger (nodeid, dataid) VALUES (?, ?)", {nodeid, dataid});
  const auto node = get_node_data(src, nodeid);
  if (!node) {
    report_missing_node();
    return;
  }
  // The digest is made before the item is looked up, so even a placement
  // whose item is missing needs the key pair.
  const common::Bytes digest =
      rsa_helper::create_address_digest(own_private_key(src), node->ip, node->port, node->pubkey);
  auto item = find_owned_item(src, dataid);
  if (!item) return;
  if (item->key.empty()) {
    // An empty key would make the cipher draw a fresh one that is stored
    // nowhere, leaving an address row that no one can decrypt.
    console::print("#insert_finger: no AES key for data name:", item->name);
    return;
  }
  item_cipher_key key = decode_item_key(*item, dataid);
  const std::string record = _make_address_record(node->ip, node->port, node->pubkey);
  console::print("address string:", record);
  const std::string encrypted = encrypt_record(std::move(key), dataid, record);
  console::print("Store the address");
  add_address(src, dataid, node->ip, node->port, node->pubkey, digest, encrypted);
}

std::int64_t place_finger(const db::source& src, std::int64_t nodeid, std::int64_t dataid) {
  const auto node = get_node_data(src, nodeid);
  if (!node)
    throw common::Error("no node with id " + std::to_string(nodeid), common::ErrorCode::not_found);
  // Signing costs milliseconds: a finger the node holds already is found
  // first (and again under the write lock).
  if (const std::int64_t held = get_finger_id(src, nodeid, dataid); held != 0) return held;
  item_cipher_key key = owned_item_key(src, dataid);
  const common::Bytes digest = rsa_helper::create_address_digest(
      own_private_key_quietly(src), node->ip, node->port, node->pubkey);
  const std::string encrypted = encrypt_record(
      std::move(key), dataid, _make_address_record(node->ip, node->port, node->pubkey));
  return store_placement(src, nodeid, dataid, *node, digest, encrypted);
}

std::int64_t get_finger_id(const db::source& src, std::int64_t nodeid, std::int64_t dataid) {
  const auto rows =
      db::query_all(src, "SELECT id FROM finger WHERE nodeid = ? AND dataid = ?", {nodeid, dataid});
  if (rows.empty()) return 0;
  return common::as_integer(rows.front().at(0), "finger id");
}

void update_finger_quality(const db::source& src, std::int64_t finger_id, attempt result) {
  db::update(src,
             result == attempt::succeeded
                 ? "UPDATE finger SET connection_tries=connection_tries+1, "
                   "last_connection_unixtime=DateTime('now')  WHERE id = ? "
                 : "UPDATE finger SET connection_tries=connection_tries+1, "
                   "connection_fails=connection_fails+1  WHERE id = ? ",
             {finger_id});
}

std::optional<std::int64_t> get_random_finger_id(const db::source& src) {
  return common::integer_result(
      db::query_one(src, "SELECT id FROM finger ORDER BY RANDOM() LIMIT 1;"), "finger id");
}

std::vector<stale_finger> get_stale_data_fingers(const db::source& src) {
  const auto items =
      db::query_all(src, "SELECT id, data_version FROM data_owned ORDER BY RANDOM() LIMIT 10");
  std::vector<stale_finger> stale;
  for (const auto& item : items) {
    // A null item version is bound as it stands and so matches no finger.
    const auto rows = db::query_all(
        src,
        "SELECT id, nodeid, dataid, data_version FROM finger WHERE dataid = ? AND data_version < ?",
        {item.at(0), item.at(1)});
    for (const auto& row : rows)
      stale.push_back({common::as_integer(row.at(0), "finger id"),
                       integer_or_zero(row.at(1), "finger node id"),
                       common::as_integer(row.at(2), "finger data id"),
                       common::as_integer(row.at(3), "finger data version"),
                       common::as_integer(item.at(1), "data version")});
  }
  return stale;
}

bool delete_fingers(const db::source& src, std::string_view owned_data_name, console_lines lines) {
  const auto dataid = get_link_dataid_by_name(src, owned_data_name);
  if (!dataid) return false;
  if (lines == console_lines::printed)
    console::print("Delete fingers pointing on owned data id", *dataid);
  db::update(src, "DELETE FROM finger WHERE dataid = ?", {*dataid});
  return true;
}

std::int64_t get_dataid_needing_finger(const db::source& src) {
  for (int draw = 0; draw < kNeedingFingerDraws; ++draw) {
    const auto dataid = common::integer_result(
        db::query_one(src, "SELECT id FROM data_owned ORDER BY RANDOM() LIMIT 1;"), "data id");
    if (!dataid) continue;
    const auto wanted = get_wanted_fingers(src, *dataid);
    if (!wanted)
      throw common::Error("wanted_fingers of " + data_id_text(*dataid) + " is null or missing",
                          common::ErrorCode::corrupt);
    if (*wanted > get_number_of_fingers(src, *dataid)) return *dataid;
  }
  return 0;
}

void add_address(const db::source& src, std::int64_t dataid, std::string_view ip,
                 std::string_view port, std::string_view rsa_pub_key, const common::Bytes& digest,
                 std::string_view encrypted_address) {
  db::insert(src,
             "INSERT INTO address (pubkey, ip, port, dataid, digest, encrypted_address) "
             "VALUES(?, ?, ?, ?, ?, ?)",
             {std::string(rsa_pub_key), std::string(ip), std::string(port), dataid, digest,
              std::string(encrypted_address)});
}

std::vector<std::string> get_encrypted_addresses(const db::source& src, std::int64_t dataid) {
  const auto rows =
      db::query_all(src, "SELECT encrypted_address FROM address WHERE dataid = ? ", {dataid});
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    out.push_back(common::as_optional_text(row.at(0), "encrypted address").value_or(""));
  return out;
}

std::string _make_address_record(std::string_view ip, std::string_view port,
                                 std::string_view rsa_pub) {
  return "{\"ip\": " + json_string(ip, "node ip") +
         ", \"port\": " + json_string(port, "node port") +
         ", \"rsa_pub\": " + json_string(rsa_pub, "node public key") + "}";
}

std::vector<address_record> get_address_records(const db::source& src, std::int64_t dataid) {
  const auto rows =
      db::query_all(src,
                    "SELECT id, digest, encrypted_address, dataid, ip, port, pubkey FROM address "
                    "WHERE dataid = ? ORDER BY id",
                    {dataid});
  std::vector<address_record> records;
  records.reserve(rows.size());
  for (const auto& row : rows)
    records.push_back({common::as_integer(row.at(0), "address id"), digest_text(row.at(1)),
                       common::as_text_or_empty(row.at(2), "encrypted address"),
                       integer_or_zero(row.at(3), "address data id"),
                       common::as_text_or_empty(row.at(4), "address ip"),
                       common::as_text_or_empty(row.at(5), "address port"),
                       common::as_text_or_empty(row.at(6), "address public key")});
  return records;
}

std::optional<node_info> open_address_record(const address_record& record,
                                             const CipherHelper& cipher,
                                             const rsa_helper::key& signer) {
  if (!signer.pkey)
    throw common::Error("open_address_record was given an empty key object",
                        common::ErrorCode::bad_key);
  common::Bytes encrypted;
  try {
    encrypted = hex::decode(record.encrypted_address, "encrypted address");
  } catch (const common::Error&) {
    return std::nullopt;
  }
  const auto node = parse_address_record(common::to_string(cipher.decrypt(encrypted)));
  if (!node || !digest_verifies(record, *node, signer)) return std::nullopt;
  return node;
}

// ---- The free calls: the program directory's node, resolved once ----

std::int64_t get_node_from_finger(std::int64_t fingerid) {
  return get_node_from_finger(db::program_directory_source(), fingerid);
}

std::optional<std::int64_t> get_fingers_node_id(std::int64_t fingerid) {
  return get_fingers_node_id(db::program_directory_source(), fingerid);
}

std::int64_t get_number_of_fingers(std::int64_t dataid) {
  return get_number_of_fingers(db::program_directory_source(), dataid);
}

std::vector<std::int64_t> get_all_fingers(std::int64_t dataid) {
  return get_all_fingers(db::program_directory_source(), dataid);
}

std::optional<finger_data> get_finger_data(std::int64_t fingerid) {
  return get_finger_data(db::program_directory_source(), fingerid);
}

void insert_finger(std::int64_t nodeid, std::int64_t dataid) {
  insert_finger(db::program_directory_source(), nodeid, dataid);
}

std::int64_t place_finger(std::int64_t nodeid, std::int64_t dataid) {
  return place_finger(db::program_directory_source(), nodeid, dataid);
}

std::int64_t get_finger_id(std::int64_t nodeid, std::int64_t dataid) {
  return get_finger_id(db::program_directory_source(), nodeid, dataid);
}

void update_finger_quality(std::int64_t finger_id, bool success) {
  update_finger_quality(db::program_directory_source(), finger_id,
                        success ? attempt::succeeded : attempt::failed);
}

std::optional<std::int64_t> get_random_finger_id() {
  return get_random_finger_id(db::program_directory_source());
}

std::vector<stale_finger> get_stale_data_fingers() {
  return get_stale_data_fingers(db::program_directory_source());
}

bool delete_fingers(std::string_view owned_data_name) {
  return delete_fingers(db::program_directory_source(), owned_data_name, console_lines::printed);
}

std::int64_t get_dataid_needing_finger() {
  return get_dataid_needing_finger(db::program_directory_source());
}

void add_address(std::int64_t dataid, std::string_view ip, std::string_view port,
                 std::string_view rsa_pub_key, const common::Bytes& digest,
                 std::string_view encrypted_address) {
  add_address(db::program_directory_source(), dataid, ip, port, rsa_pub_key, digest,
              encrypted_address);
}

std::vector<std::string> get_encrypted_addresses(std::int64_t dataid) {
  return get_encrypted_addresses(db::program_directory_source(), dataid);
}

std::vector<address_record> get_address_records(std::int64_t dataid) {
  return get_address_records(db::program_directory_source(), dataid);
}

}  // namespace vellamesh::database_query
