#include "key_tool/pairs_command.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/fingerprint.h"
#include "common/paths.h"
#include "key_tool/fingerprint_command.h"
#include "key_tool/node_dir.h"
#include "setup/key_files.h"
#include "setup/node_database.h"
#include "store/database_query/sourced.h"

namespace vellamesh::key_tool::pairs_command {
namespace {

namespace fs = std::filesystem;

struct set_aside_file {
  std::string name;
  std::string time;  // as in the name: YYYYMMDDTHHMMSSZ
  int attempt = 1;
};

bool digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "secret_key." [attempt "."] YYYYMMDDTHHMMSSZ, as key_files names them.
std::optional<set_aside_file> parsed(const std::string& name) {
  const std::string prefix = std::string(key_files::kSecretKeyFile) + ".";
  if (!name.starts_with(prefix) || name.size() < prefix.size() + 16) return std::nullopt;
  const std::string_view time = std::string_view(name).substr(name.size() - 16);
  if (!digits(time.substr(0, 8)) || time[8] != 'T' || !digits(time.substr(9, 6)) || time[15] != 'Z')
    return std::nullopt;
  std::string_view middle =
      std::string_view(name).substr(prefix.size(), name.size() - 16 - prefix.size());
  int attempt = 1;
  if (!middle.empty()) {
    if (!middle.ends_with('.') || !digits(middle.substr(0, middle.size() - 1)) || middle.size() > 5)
      return std::nullopt;
    attempt = std::stoi(std::string(middle.substr(0, middle.size() - 1)));
  }
  return set_aside_file{name, std::string(time), attempt};
}

// 20250314T091502Z as 2025-03-14T09:15:02Z.
std::string readable(std::string_view t) {
  return std::string(t.substr(0, 4)) + "-" + std::string(t.substr(4, 2)) + "-" +
         std::string(t.substr(6, 2)) + "T" + std::string(t.substr(9, 2)) + ":" +
         std::string(t.substr(11, 2)) + ":" + std::string(t.substr(13, 2)) + "Z";
}

std::vector<set_aside_file> set_aside_in(const fs::path& dir) {
  std::vector<set_aside_file> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (auto one = parsed(entry.path().filename().string())) found.push_back(std::move(*one));
  if (ec)
    throw common::Error("cannot read " + paths::shown(dir) + ": " + ec.message(),
                        common::ErrorCode::io);
  std::sort(found.begin(), found.end(), [](const set_aside_file& a, const set_aside_file& b) {
    return std::tie(a.time, a.attempt, a.name) < std::tie(b.time, b.attempt, b.name);
  });
  return found;
}

// The fingerprint of the pair the node's database holds, if it holds one.
// Read as the check reads it, not through a handle, which would put a
// database still in rollback mode into WAL: listing changes nothing.
std::optional<std::string> current_fingerprint(const database_query::source& node) {
  std::error_code ec;
  if (!fs::is_regular_file(node.database, ec) || node_database::problem(node)) return std::nullopt;
  try {
    const auto pub = database_query::first_rsa_public_key_hex(node);
    if (pub) return fingerprint::of_key_hex(*pub);
  } catch (const common::Error&) {
  }
  return std::nullopt;  // a damaged database marks none; check names it
}

}  // namespace

bool run(const fs::path& node_dir) {
  const node_folder::resolved node = node_dir::require(node_dir);
  const std::optional<std::string> current = current_fingerprint(node.source);
  bool all_keys = true;
  const std::vector<set_aside_file> files = set_aside_in(node_dir);
  // An empty list would leave a recipe's next line to guess.
  if (files.empty())
    note::print("no key pair is set aside in " + paths::shown(node.source.database.parent_path()));
  for (const set_aside_file& file : files) {
    std::string fingerprint;
    try {
      fingerprint = fingerprint_command::of_key_file(node_dir / file.name);
    } catch (const common::Error& e) {
      note::print(e.what());
      all_keys = false;
      continue;
    }
    if (fingerprint == current)
      console::print(file.name, readable(file.time), fingerprint, "current");
    else console::print(file.name, readable(file.time), fingerprint);
  }
  return all_keys;
}

}  // namespace vellamesh::key_tool::pairs_command
