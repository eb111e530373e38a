#include "vellamesh/store/database_query/nodes.h"

#include "store/database_query/sourced.h"

#include <algorithm>

#include <openssl/evp.h>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/common/value.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/setup/address.h"
#include "vellamesh/store/database_connection.h"
#include "common/paths.h"
#include "common/small_file.h"
#include "cryptography/key_material.h"

namespace vellamesh::database_query {
namespace {

namespace db = database_connection;

// The words that the "INSERT new node: " line uses to name the kind of the
// IP and key values; both always arrive as text here.
constexpr std::string_view kTextKind = "str";

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `n` characters of UTF-8 text; a multibyte character is never
// cut. Text that is not UTF-8 is counted by its lead bytes all the same.
std::string_view first_characters(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if (!is_utf8_continuation(text[end]) && seen++ == n) break;
  }
  return text.substr(0, end);
}

// The last `n` characters of UTF-8 text.
std::string_view last_characters(std::string_view text, std::size_t n) {
  std::size_t start = text.size();
  for (std::size_t seen = 0; start > 0 && seen < n;) {
    --start;
    if (!is_utf8_continuation(text[start])) ++seen;
  }
  return text.substr(start);
}

// CRLF and a lone CR each become one LF; nothing else changes.
std::string normalise_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

common::Params node_params(std::string_view ip, std::string_view port,
                           std::string_view rsa_pub_key) {
  return {std::string(ip), std::string(port), std::string(rsa_pub_key)};
}

// A peer's key as the registry keeps it: the key hex of an RSA public key,
// spelled as this system spells it (so one key is one text), never a
// private key of any kind.
void require_public_key_hex(std::string_view pubkey_hex) {
  rsa_helper::key key;
  try {
    key = rsa_helper::parse_public_key_hex(pubkey_hex);
  } catch (const common::Error&) {
    throw common::Error("the peer's key is not the key hex of a public key",
                        common::ErrorCode::bad_key);
  }
  if (EVP_PKEY_get_base_id(key.pkey.get()) != EVP_PKEY_RSA)
    throw common::Error("the peer's key is not an RSA public key", common::ErrorCode::bad_key);
  if (rsa_helper::public_key_hex(key) != pubkey_hex)
    throw common::Error("the peer's key is not spelled as key hex (lowercase, nothing around it)",
                        common::ErrorCode::bad_key);
  // A public key's numbers can carry other bytes: what the tool's
  // registration refuses as private key material, this refuses too.
  if (key_material::holds_private_key_material(pubkey_hex))
    throw common::Error("the peer's key holds private key material", common::ErrorCode::bad_key);
}

// The stamp of a row's last successful connection; the column's default 0
// (and a null) mean none yet.
std::string last_connection_text(const common::Value& v) {
  if (const auto* stamp = std::get_if<std::int64_t>(&v))
    return *stamp == 0 ? "" : std::to_string(*stamp);
  if (common::is_null(v)) return "";
  return common::as_text(v, "node last connection time");
}

constexpr std::string_view kNodeRecordColumns =
    "SELECT id, ip, port, pubkey, connection_tries, connection_fails, last_connection_unixtime "
    "FROM node ";

node_record record_of(const common::Row& row) {
  return {common::as_integer(row.at(0), "node id"),
          common::as_text_or_empty(row.at(1), "node ip"),
          common::as_text_or_empty(row.at(2), "node port"),
          common::as_text_or_empty(row.at(3), "node public key"),
          common::as_optional_integer(row.at(4), "node connection tries").value_or(0),
          common::as_optional_integer(row.at(5), "node connection fails").value_or(0),
          last_connection_text(row.at(6))};
}

}  // namespace

peer_registration register_peer(const db::source& src, std::string_view pubkey_hex,
                                std::string_view ip, std::string_view port) {
  // The tool's registration refuses the same: what the notes could not show
  // as it stands.
  if (!note::is_plain(ip) || !note::is_plain(port))
    throw common::Error(
        "a peer's ip and port may hold no control or format character, line or paragraph "
        "separator, or byte that is not UTF-8",
        common::ErrorCode::bad_input);
  require_public_key_hex(pubkey_hex);
  const common::Params params = node_params(ip, port, pubkey_hex);
  // The look-up and the insert under one write lock: two registrations of
  // one peer, from any threads or programs, leave one row.
  db::source_write write(src);
  const auto found = write.connection().run(
      "SELECT id FROM node WHERE ip = ? AND port = ? AND pubkey = ? ORDER BY id LIMIT 1", params);
  if (!found.empty()) return {common::as_integer(found[0].at(0), "node id"), true};
  const auto added = write.connection().run(
      "INSERT INTO node (ip, port, pubkey) VALUES(?, ?, ?) RETURNING id", params);
  write.commit();
  return {common::as_integer(added.at(0).at(0), "node id"), false};
}

std::optional<std::int64_t> get_random_node_id(const db::source& src, drawn_from nodes) {
  const auto self = address::get_local_address(src.config);
  // The own port is bound as the value config.json holds; the column's text
  // affinity makes the number 16384 equal to the stored text "16384".
  const common::Params params = {self.ip, self.port};
  const auto id = db::query_one(
      src,
      nodes == drawn_from::validated_nodes
          ? "SELECT id FROM node WHERE last_connection_unixtime != 0 AND (ip != ? OR port != ?) "
            "ORDER BY RANDOM() LIMIT 1;"
          : "SELECT id FROM node WHERE ip != ? OR port != ? ORDER BY RANDOM() LIMIT 1;",
      params);
  return common::integer_result(id, "node id");
}

std::optional<node_info> get_node_data(const db::source& src, std::int64_t nodeid) {
  const auto rows =
      db::execute(src, "SELECT ip, port, pubkey FROM node WHERE id = ? LIMIT 1", {nodeid});
  if (rows.empty()) return std::nullopt;
  const auto& row = rows.front();
  return node_info{common::as_text_or_empty(row.at(0), "node ip"),
                   common::as_text_or_empty(row.at(1), "node port"),
                   common::as_text_or_empty(row.at(2), "node public key")};
}

bool node_exists(const db::source& src, std::string_view ip, std::string_view port,
                 std::string_view rsa_pub_key) {
  return get_nodeid(src, ip, port, rsa_pub_key) != 0;
}

std::int64_t get_nodeid(const db::source& src, std::string_view ip, std::string_view port,
                        std::string_view rsa_pub_key) {
  const auto rows = db::execute(src, "SELECT id FROM node WHERE ip = ? AND port = ? AND pubkey = ?",
                                node_params(ip, port, rsa_pub_key));
  if (rows.empty()) return 0;
  return common::as_integer(rows.front().at(0), "node id");
}

void insert_node(const db::source& src, std::string_view ip, std::string_view port,
                 std::string_view rsa_pub_key) {
  if (node_exists(src, ip, port, rsa_pub_key)) return;
  console::print("INSERT new node: ", ip, last_characters(rsa_pub_key, 20), kTextKind, kTextKind);
  db::insert(src, "INSERT INTO node (ip, port, pubkey) VALUES(?, ?, ?)",
             node_params(ip, port, rsa_pub_key));
  console::print("INSERT NODE rsa end:", first_characters(rsa_pub_key, 12));
}

void update_node_quality(const db::source& src, std::int64_t nodeid, attempt result) {
  db::update(src,
             result == attempt::succeeded ? "UPDATE node SET connection_tries=connection_tries+1, "
                                            "last_connection_unixtime=DateTime('now') WHERE id = ? "
                                          : "UPDATE node SET connection_tries=connection_tries+1, "
                                            "connection_fails=connection_fails+1 WHERE id = ? ",
             {nodeid});
}

std::vector<node_row> get_nodes(const db::source& src) {
  const auto rows = db::query_all(src, "SELECT id, ip, port, pubkey FROM node ORDER BY id");
  std::vector<node_row> nodes;
  nodes.reserve(rows.size());
  for (const auto& row : rows)
    nodes.push_back({common::as_integer(row.at(0), "node id"),
                     common::as_text_or_empty(row.at(1), "node ip"),
                     common::as_text_or_empty(row.at(2), "node port"),
                     common::as_text_or_empty(row.at(3), "node public key")});
  return nodes;
}

std::vector<node_record> node_records(const db::source& src, std::int64_t after_id,
                                      std::optional<std::size_t> at_most) {
  // A negative limit is the engine's "no limit".
  const std::int64_t limit =
      at_most ? static_cast<std::int64_t>(std::min<std::uint64_t>(*at_most, INT64_MAX)) : -1;
  const auto rows = db::query_all(
      src, std::string(kNodeRecordColumns) + "WHERE id > ? ORDER BY id LIMIT ?", {after_id, limit});
  std::vector<node_record> records;
  records.reserve(rows.size());
  for (const auto& row : rows) records.push_back(record_of(row));
  return records;
}

std::optional<node_record> node_record_of(const db::source& src, std::int64_t nodeid) {
  const auto rows =
      db::query_all(src, std::string(kNodeRecordColumns) + "WHERE id = ? LIMIT 1", {nodeid});
  if (rows.empty()) return std::nullopt;
  return record_of(rows.front());
}

registration insert_node_from_key_file(const db::source& src, const std::filesystem::path& key_file,
                                       std::string_view, std::string_view ip,
                                       std::string_view port) {
  console::print("Load up public key and insert it into our database:");
  registration result;
  // Named by its absolute path: a relative one is taken from the working
  // directory, which need not be where the operator looked.
  result.key = normalise_line_endings(small_file::read(
      key_file, "cannot read key file " + note::quoted(paths::absolute(key_file).string())));
  result.existed = node_exists(src, ip, port, result.key);
  insert_node(src, ip, port, result.key);
  return result;
}

// ---- The free calls: the program directory's node, resolved once ----

std::optional<std::int64_t> get_random_node_id(bool only_validated_nodes) {
  return get_random_node_id(db::program_directory_source(), only_validated_nodes
                                                                ? drawn_from::validated_nodes
                                                                : drawn_from::all_nodes);
}

std::optional<node_info> get_node_data(std::int64_t nodeid) {
  return get_node_data(db::program_directory_source(), nodeid);
}

bool node_exists(std::string_view ip, std::string_view port, std::string_view rsa_pub_key) {
  return node_exists(db::program_directory_source(), ip, port, rsa_pub_key);
}

std::int64_t get_nodeid(std::string_view ip, std::string_view port, std::string_view rsa_pub_key) {
  return get_nodeid(db::program_directory_source(), ip, port, rsa_pub_key);
}

void insert_node(std::string_view ip, std::string_view port, std::string_view rsa_pub_key) {
  insert_node(db::program_directory_source(), ip, port, rsa_pub_key);
}

void update_node_quality(std::int64_t nodeid, bool success) {
  update_node_quality(db::program_directory_source(), nodeid,
                      success ? attempt::succeeded : attempt::failed);
}

std::vector<node_row> get_nodes() { return get_nodes(db::program_directory_source()); }

registration insert_node_from_key_file(const std::filesystem::path& key_file,
                                       std::string_view node_name, std::string_view ip,
                                       std::string_view port) {
  return insert_node_from_key_file(db::program_directory_source(), key_file, node_name, ip, port);
}

}  // namespace vellamesh::database_query
