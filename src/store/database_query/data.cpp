#include "vellamesh/store/database_query/data.h"

#include "store/database_query/sourced.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "vellamesh/common/note.h"
#include "vellamesh/common/value.h"
#include "vellamesh/cryptography/encryption.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/keys.h"
#include "common/scope_exit.h"

namespace vellamesh::database_query {
namespace {

namespace db = database_connection;
namespace fs = std::filesystem;

// The walk's top directory; file paths are formed from it as it is spelled,
// so they read "./data/local.txt", "./data/local/x".
constexpr const char* kDataFolder = "./data/";

std::optional<link_data> first_link_data(const std::vector<common::Row>& rows) {
  if (rows.empty()) return std::nullopt;
  const auto& row = rows.front();
  return link_data{common::as_text_or_empty(row.at(0), "data name"),
                   common::as_text_or_empty(row.at(1), "data original file name")};
}

// Whether a stored address-list time is older than `epoch_time`. The column
// has integer affinity, but another program may have stored a real number.
bool is_older(const common::Value& stored, std::int64_t epoch_time) {
  if (const auto* d = std::get_if<double>(&stored)) return *d < static_cast<double>(epoch_time);
  return common::as_integer(stored, "stored address list time") < epoch_time;
}

std::optional<std::string> folder_number(const db::source& src, std::string_view pub_key) {
  const auto id =
      db::query_one(src, "SELECT folderid FROM folder WHERE pubkey = ? ", {std::string(pub_key)});
  if (!id) return std::nullopt;
  return std::to_string(common::as_integer(*id, "folder number"));
}

std::uint64_t size_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    throw common::Error(
        "cannot read the size of " + note::quoted(path.string()) + ": " + common::errno_text(err),
        common::code_of_errno(err));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Sums the sizes of the files under the data folder whose path `counts`.
// Directories are listed before their contents; symbolic links are skipped
// whatever they point to, and a directory that cannot be listed (or stops
// listing part-way) is passed over.
template <class Counts>
std::uint64_t data_files_size(const fs::path& data_folder, Counts counts) {
  std::uint64_t total = 0;
  std::vector<fs::path> pending = {data_folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      const fs::file_type type = it->symlink_status(type_ec).type();
      // An entry whose type cannot be read is taken for a file, so that its
      // size read reports it.
      if (!type_ec && type == fs::file_type::symlink) continue;
      if (!type_ec && type == fs::file_type::directory) {
        pending.push_back(it->path());
        continue;
      }
      if (counts(it->path().string())) total += size_of(it->path());
    }
  }
  return total;
}

// The size of the own files, or of the stored ones. Own files are told
// from stored ones by a prefix alone: the data folder's path as spelled,
// then "local" (so "./data/local.txt" is own).
std::uint64_t files_size(const fs::path& data_folder, bool own) {
  const std::string prefix = data_folder.string() + "local";
  return data_files_size(data_folder, [&prefix, own](std::string_view path) {
    return path.starts_with(prefix) == own;
  });
}

}  // namespace

std::optional<link_data> get_link_data_by_name_and_rsapub(const db::source& src,
                                                          std::string_view name,
                                                          std::string_view rsa_pub) {
  const common::Params params = {std::string(name), std::string(rsa_pub)};
  if (auto shared = first_link_data(db::execute(
          src, "SELECT name, originalfilename FROM data_shared WHERE name = ? AND pubkey = ?",
          params)))
    return shared;
  return first_link_data(db::execute(
      src, "SELECT name, originalfilename FROM data_owned WHERE name = ? AND pubkey = ?", params));
}

std::optional<owned_link_data> get_link_data_by_name(const db::source& src, std::string_view name) {
  const auto rows =
      db::execute(src, "SELECT name, originalfilename, key, iv FROM data_owned WHERE name = ? ",
                  {std::string(name)});
  if (rows.empty()) return std::nullopt;
  const auto& row = rows.front();
  return owned_link_data{common::as_text_or_empty(row.at(0), "data name"),
                         common::as_text_or_empty(row.at(1), "data original file name"),
                         common::as_text_or_empty(row.at(2), "data key"),
                         common::as_text_or_empty(row.at(3), "data iv")};
}

std::optional<std::int64_t> get_link_dataid_by_name(const db::source& src, std::string_view name) {
  return common::integer_result(
      db::query_one(src, "SELECT id FROM data_owned WHERE name = ? ", {std::string(name)}),
      "data id");
}

std::optional<link_data> get_link_data_by_dataid(const db::source& src, std::int64_t dataid) {
  return first_link_data(
      db::execute(src, "SELECT name, originalfilename FROM data_owned WHERE id = ? ", {dataid}));
}

std::optional<std::int64_t> get_random_local_data_id(const db::source& src) {
  // NULL != '' is not true, so items without a key never qualify either.
  return common::integer_result(
      db::query_one(src, "SELECT id FROM data_owned WHERE key != '' ORDER BY RANDOM() LIMIT 1;"),
      "data id");
}

std::optional<std::int64_t> get_wanted_fingers(const db::source& src, std::int64_t dataid) {
  return common::integer_result(
      db::query_one(src, "SELECT wanted_fingers FROM data_owned WHERE id = ?", {dataid}),
      "wanted fingers");
}

bool delete_owned_data(const db::source& src, std::string_view owned_data_name) {
  if (!get_link_dataid_by_name(src, owned_data_name)) return false;
  db::update(src, "DELETE FROM data_owned WHERE name = ?", {std::string(owned_data_name)});
  return true;
}

std::optional<std::string> get_originalfilename_from_data(const db::source& src,
                                                          std::string_view name,
                                                          std::string_view rsa_pub_key) {
  const auto value =
      db::query_one(src, "SELECT originalfilename FROM data_owned WHERE name = ? AND pubkey = ?",
                    {std::string(name), std::string(rsa_pub_key)});
  if (!value) return std::nullopt;
  return common::as_text(*value, "data original file name");
}

void insert_data_shared(const db::source& src, std::string_view name,
                        std::string_view originalfilename, std::string_view pubkey) {
  db::insert(src, "INSERT INTO data_shared (name, originalfilename, pubkey) VALUES(?, ?, ?)",
             {std::string(name), std::string(originalfilename), std::string(pubkey)});
}

void try_update_address_list(const db::source& src, std::string_view name, std::string_view pub,
                             std::string_view address_list, std::int64_t epoch_time) {
  const auto rows = db::execute(
      src, "SELECT address_list_epoc_time FROM data_owned WHERE name = ? AND pubkey = ?",
      {std::string(name), std::string(pub)});
  if (rows.empty()) {
    console::print("#try_update_address_list: no owned data for name:", name);
    return;
  }
  const common::Value& stored = rows.front().at(0);
  if (common::is_null(stored)) {
    console::print("#try_update_address_list: no address list time for name:", name);
    return;
  }
  if (!is_older(stored, epoch_time)) {
    console::print("Abort insert, data is stale (too old)");
    return;
  }
  console::print("Update address list for name:", name);
  // The time is tested again in the statement itself, so that a newer list
  // written by another program since the read above is never replaced.
  db::update(
      src,
      "UPDATE data_owned SET address_list = ?, address_list_epoc_time = ? "
      "WHERE name = ? AND pubkey = ? AND address_list_epoc_time < ?",
      {std::string(address_list), epoch_time, std::string(name), std::string(pub), epoch_time});
}

std::string get_folder(const db::source& src, std::string_view pub_key, console_lines lines) {
  // The free call reads the pair as the tool does, warning of several.
  const auto own = lines == console_lines::printed ? get_rsa_hex_keys(src).pubkey
                                                   : first_rsa_public_key_hex(src);
  if (own && *own == pub_key) return "local";
  if (auto folder = folder_number(src, pub_key)) return *folder;
  db::insert(src, "INSERT INTO folder (pubkey) VALUES(?);", {std::string(pub_key)});
  return folder_number(src, pub_key).value_or("error");
}

std::uint64_t get_shared_files_size(const fs::path& data_folder) {
  return files_size(data_folder, false);
}

std::uint64_t get_owned_files_size(const fs::path& data_folder) {
  return files_size(data_folder, true);
}

std::int64_t insert_data_owned(const db::source& src, std::string_view name,
                               std::string_view originalfilename) {
  auto connection = db::lease(src);
  // Not through get_rsa_hex_keys, which prints a warning when there are
  // several pairs and reads the private keys too.
  const auto own_key = first_rsa_public_key_hex(*connection);
  if (!own_key)
    throw common::Error("the node has no RSA key pair in the database",
                        common::ErrorCode::not_found);
  const CipherHelper fresh;
  common::Params params = {std::string(name), std::string(originalfilename),
                           hex::encode(fresh.aes_key), hex::encode(fresh.raw_iv), *own_key};
  const common::scope_exit wipe([&params] { common::cleanse(std::get<std::string>(params[2])); });
  const auto id = connection->run(
      "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES(?, ?, ?, ?, ?) "
      "RETURNING id",
      params);
  return common::as_integer(id.at(0).at(0), "data id");
}

// ---- The free calls: the program directory's node, resolved once ----

std::optional<link_data> get_link_data_by_name_and_rsapub(std::string_view name,
                                                          std::string_view rsa_pub) {
  return get_link_data_by_name_and_rsapub(db::program_directory_source(), name, rsa_pub);
}

std::optional<owned_link_data> get_link_data_by_name(std::string_view name) {
  return get_link_data_by_name(db::program_directory_source(), name);
}

std::optional<std::int64_t> get_link_dataid_by_name(std::string_view name) {
  return get_link_dataid_by_name(db::program_directory_source(), name);
}

std::optional<link_data> get_link_data_by_dataid(std::int64_t dataid) {
  return get_link_data_by_dataid(db::program_directory_source(), dataid);
}

std::optional<std::int64_t> get_random_local_data_id() {
  return get_random_local_data_id(db::program_directory_source());
}

std::optional<std::int64_t> get_wanted_fingers(std::int64_t dataid) {
  return get_wanted_fingers(db::program_directory_source(), dataid);
}

bool delete_owned_data(std::string_view owned_data_name) {
  return delete_owned_data(db::program_directory_source(), owned_data_name);
}

std::optional<std::string> get_originalfilename_from_data(std::string_view name,
                                                          std::string_view rsa_pub_key) {
  return get_originalfilename_from_data(db::program_directory_source(), name, rsa_pub_key);
}

void insert_data_shared(std::string_view name, std::string_view originalfilename,
                        std::string_view pubkey) {
  insert_data_shared(db::program_directory_source(), name, originalfilename, pubkey);
}

void try_update_address_list(std::string_view name, std::string_view pub,
                             std::string_view address_list, std::int64_t epoch_time) {
  try_update_address_list(db::program_directory_source(), name, pub, address_list, epoch_time);
}

std::string get_folder(std::string_view pub_key) {
  return get_folder(db::program_directory_source(), pub_key, console_lines::printed);
}

std::uint64_t get_shared_files_size() { return get_shared_files_size(kDataFolder); }

std::uint64_t get_owned_files_size() { return get_owned_files_size(kDataFolder); }

std::int64_t insert_data_owned(std::string_view name, std::string_view originalfilename) {
  return insert_data_owned(db::program_directory_source(), name, originalfilename);
}

}  // namespace vellamesh::database_query
