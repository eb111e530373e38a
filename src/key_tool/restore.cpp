#include "key_tool/restore.h"

#include <ctime>
#include <string>
#include <vector>

#include "vellamesh/common/bytes.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/fingerprint.h"
#include "common/small_file.h"
#include "common/paths.h"
#include "key_tool/node_dir.h"
#include "setup/identity.h"
#include "setup/key_files.h"
#include "setup/key_text.h"
#include "setup/node_database.h"
#include "store/database_query/sourced.h"
#include "store/generate_database_sourced.h"

namespace vellamesh::key_tool::restore {
namespace {

namespace fs = std::filesystem;
using key_files::kPublicKeyFile;
using key_files::kSecretKeyFile;

rsa_helper::key_pair read_pair(const fs::path& file) {
  const common::SecretString text =
      small_file::read_secret(file, "cannot read " + paths::shown(file));
  try {
    rsa_helper::key_pair pair;
    pair.private_key = key_text::two_prime_rsa_private_key({text.data(), text.size()});
    rsa_helper::check_usable(pair.private_key);
    pair.public_key = rsa_helper::public_half(pair.private_key);
    return pair;
  } catch (const common::Error& e) {
    throw common::Error(paths::shown(file) + " is not a node's secret_key (" +
                            note::printable(e.what()) + "); nothing was changed",
                        common::ErrorCode::bad_key);
  }
}

bool database_in_place(const database_connection::source& node) {
  std::error_code ec;
  return fs::is_regular_file(node.database, ec);
}

}  // namespace

target::target(const fs::path& node_dir)
    : node_(node_dir::entered(node_dir)), locks_({node_.folder}) {
  node_database::require(node_.source);
  if (!database_in_place(node_.source)) generate_database::create_software_database(node_.source);
}

void target::report_location(const std::string& pub_hex) const {
  note::print(identity::location_note(node_.source.database, fingerprint::of_key_hex(pub_hex),
                                      node_.folder, key_files::file_state::matches,
                                      key_files::file_state::matches));
}

key_file_writes::key_file_writes(const target& node, const stored_pairs::hex_pair& pair)
    : secret_(node.node().folder / kSecretKeyFile, {pair.prv.data(), pair.prv.size()},
              durable_file::kOwnerOnly, kSecretKeyFile),
      public_(node.node().folder / kPublicKeyFile, pair.pub, durable_file::kShared,
              kPublicKeyFile) {}

void key_file_writes::commit() {
  secret_.commit();
  public_.commit();
}

void run(const fs::path& node_dir, const fs::path& secret_key_file) {
  const rsa_helper::key_pair pair = read_pair(secret_key_file);
  const target node(node_dir);
  const stored_pairs::hex_pair restored = stored_pairs::of(pair);
  const std::vector<stored_pairs::hex_pair> others =
      stored_pairs::other_than(node.source(), restored);
  const bool stored_already = others.empty() && stored_pairs::count(node.source()) == 1;
  const std::time_t now = std::time(nullptr);
  key_files::remove_leftovers(node.node().folder);
  // What the key files hold is set aside before the stored pairs, so that
  // a stored pair the key files hold already is kept once.
  const auto kept_files = key_files::set_aside_other_pair(
      node.node().folder, {restored.prv.data(), restored.prv.size()}, restored.pub, now);
  identity::report_set_aside(kept_files);
  stored_pairs::set_aside(node.node(), others, kept_files, now);
  // The key files take their names after the database holds the pair, as
  // in the tool's first run.
  key_file_writes files(node, restored);
  if (!stored_already) database_query::replace_rsa_hex(node.source(), restored.prv, restored.pub);
  files.commit();
  node.report_location(restored.pub);
}

}  // namespace vellamesh::key_tool::restore
