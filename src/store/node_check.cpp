#include "store/node_check.h"

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "common/paths.h"
#include "common/small_file.h"
#include "cryptography/node_key.h"
#include "store/database_query/sourced.h"
#include "store/format.h"
#include "store/node_files.h"
#include "store/schema.h"

namespace vellamesh::node_check {
namespace {

namespace fs = std::filesystem;
namespace db = database_connection;
using problem_list = std::vector<std::string>;

std::string database_name(const db::source& src) { return note::printable(src.database.string()); }

bool database_exists(const db::source& src) {
  std::error_code ec;
  return fs::is_regular_file(src.database, ec);
}

// The live node, read only and read as a file another program may have
// made: the check runs nothing it holds, and the integrity check comes
// first. No result, its failure among the problems, when it fails that.
std::optional<db::connection> open_checked(const db::source& src, problem_list& found) {
  try {
    return db::open_database({.path = src.database,
                              .how = db::open_options::access::read_only,
                              .named = src.database,
                              .untrusted = true});
  } catch (const common::Error& e) {
    if (e.code() != common::ErrorCode::corrupt) throw;
    found.push_back(e.what());
    return std::nullopt;
  }
}

// The stamp and the schema against this release's: false when the file is
// of no format this release reads, whose rows are not looked at.
bool check_format(db::connection& live, const db::source& src, problem_list& found) {
  const format::description file = format::describe(live);
  if (file.kind == format::kind::newer || file.kind == format::kind::foreign) {
    found.push_back(format::refusal(file, database_name(src))->what());
    return false;
  }
  if (file.kind == format::kind::older)
    found.push_back(database_name(src) + " is of format version " + std::to_string(file.version) +
                    "; the next program that writes it upgrades it to " +
                    std::to_string(schema::kFormatVersion));
  for (const format::finding& item : file.findings)
    found.push_back(database_name(src) + " " + holding(item));
  return true;
}

// Whether the key file's text is key hex of any key, its final line ends
// passed over.
bool holds_a_key(const fs::path& file) {
  try {
    const common::SecretString text = small_file::read_secret(file, "key file");
    const std::string_view hex = node_key::without_final_line_ends({text.data(), text.size()});
    for (const auto parse : {&rsa_helper::parse_private_key_hex, &rsa_helper::parse_public_key_hex})
      try {
        parse(hex);
        return true;
      } catch (const common::Error&) {
      }
  } catch (const common::Error&) {
  }
  return false;
}

// A key file that is not the node's pair, by what it holds instead.
std::optional<std::string> key_file_problem(const fs::path& file, std::string_view expected) {
  switch (node_files::state_of(file, expected)) {
    case node_files::file_state::matches: return std::nullopt;
    case node_files::file_state::missing: return paths::shown(file) + " is missing";
    case node_files::file_state::unreadable: return paths::shown(file) + " cannot be read";
    case node_files::file_state::other: break;
  }
  return paths::shown(file) +
         (holds_a_key(file) ? " holds another key than the node's pair" : " holds no key");
}

// The first stored pair's problems, or else those of the key files beside
// it.
void check_pair(const db::source& src, const std::optional<database_query::rsa_hex_keys>& stored,
                const fs::path& key_folder, problem_list& found) {
  if (!stored) return found.push_back(database_name(src) + " holds no key pair");
  const auto& prv = stored->privkey;
  const auto& pub = stored->pubkey;
  rsa_helper::key key;
  try {
    key = node_key::two_prime_rsa_private_key(prv ? std::string_view(prv->data(), prv->size())
                                                  : std::string_view());
  } catch (const common::Error&) {
    return found.push_back(database_name(src) + " holds no usable private key");
  }
  try {
    rsa_helper::check_usable(key);
  } catch (const common::Error& e) {
    return found.push_back(database_name(src) + " holds " + e.what());
  }
  const std::string pub_hex = rsa_helper::public_key_hex(key);
  if (!pub || *pub != pub_hex)
    return found.push_back(database_name(src) +
                           " holds a public key that is not its private key's");
  const common::SecretString prv_hex = rsa_helper::private_key_hex(key);
  const std::pair<const char*, std::string_view> files[] = {
      {node_files::kSecretKeyFile, {prv_hex.data(), prv_hex.size()}},
      {node_files::kPublicKeyFile, pub_hex}};
  for (const auto& [name, expected] : files)
    if (auto problem = key_file_problem(key_folder / name, expected))
      found.push_back(std::move(*problem));
}

// The pairs after the first: a restore sets them aside as key files, named
// as the node's own.
void check_later_pairs(const db::source& src,
                       const std::vector<database_query::numbered_rsa_hex_keys>& pairs,
                       problem_list& found) {
  for (std::size_t i = 1; i < pairs.size(); ++i)
    if (const auto problem = database_query::pair_problem(pairs[i].keys))
      found.push_back(database_name(src) + " holds an unusable key pair in the rsa row " +
                      std::to_string(pairs[i].id) + ": " + *problem);
}

void check_node(const db::source& src, const fs::path& key_folder, problem_list& found) {
  auto live = open_checked(src, found);
  if (!live || !check_format(*live, src, found)) return;
  const auto pairs = database_query::numbered_rsa_hex_keys_on(*live);
  check_pair(src, pairs.empty() ? std::nullopt : std::optional(pairs.front().keys), key_folder,
             found);
  check_later_pairs(src, pairs, found);
}

}  // namespace

std::optional<std::string> foreign_database_problem(const db::source& src) {
  if (!database_exists(src)) return std::nullopt;
  const auto missing = db::missing_node_tables(*db::lease(src));
  if (missing && missing->empty()) return std::nullopt;
  std::string what = "it is not an SQLite database";
  if (missing && missing->size() == schema::kTables.size()) {
    what = "it has none of the node's tables";
  } else if (missing) {
    what = "it lacks the table";
    if (missing->size() > 1) what += "s";
    for (std::size_t i = 0; i < missing->size(); ++i) what += (i == 0 ? " " : ", ") + (*missing)[i];
  }
  return database_name(src) + " is not a node's database (" + what +
         "); move it away to make a new node there, or put the node's database back in "
         "its place";
}

std::string holding(const format::finding& item) {
  const bool missing = item.kind == format::finding_kind::missing_table ||
                       item.kind == format::finding_kind::missing_index;
  return "holds " + format::to_string(item) + (missing ? "" : ", which is not the node's own");
}

std::vector<format::finding> code_not_its_own(const db::source& src) {
  std::vector<format::finding> code;
  for (format::finding& item : format::describe(*db::lease(src)).findings)
    if (item.kind == format::finding_kind::trigger || item.kind == format::finding_kind::view)
      code.push_back(std::move(item));
  return code;
}

problem_list problems(const db::source& src, const fs::path& key_folder) {
  problem_list found;
  if (!database_exists(src)) {
    const std::string kind = paths::kind_of(src.database);
    found.push_back(database_name(src) +
                    (kind == "nothing" ? " is missing" : " is " + kind + ", not a database"));
  } else if (auto foreign = foreign_database_problem(src)) {
    found.push_back(std::move(*foreign));
  } else {
    check_node(src, key_folder, found);
  }
  for (std::string& warning : node_files::node_warnings(src.database, key_folder))
    found.push_back(std::move(warning));
  return found;
}

}  // namespace vellamesh::node_check
