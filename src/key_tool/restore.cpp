#include "key_tool/restore.h"

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellamesh/common/bytes.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/fingerprint.h"
#include "common/durable_file.h"
#include "common/small_file.h"
#include "common/paths.h"
#include "key_tool/node_dir.h"
#include "setup/identity.h"
#include "setup/key_files.h"
#include "setup/key_text.h"
#include "setup/node_database.h"
#include "store/database_query/sourced.h"
#include "store/live_format.h"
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

// secret_key and public_key for `pair`, written and flushed under
// temporary names when made; commit() gives them their names.
class key_file_writes {
 public:
  key_file_writes(const fs::path& folder, const stored_pairs::hex_pair& pair)
      : secret_(folder / kSecretKeyFile, {pair.prv.data(), pair.prv.size()},
                durable_file::kOwnerOnly, kSecretKeyFile),
        public_(folder / kPublicKeyFile, pair.pub, durable_file::kShared, kPublicKeyFile) {}
  void commit() {
    secret_.commit();
    public_.commit();
  }

 private:
  durable_file::replacement secret_;
  durable_file::replacement public_;
};

[[noreturn]] void refuse_key_file(const std::string& what, int err) {
  throw common::Error(what + ": " + common::errno_text(err) + "; nothing was changed",
                      common::code_of_errno(err));
}

// Whether this user may rename `file` out of `folder` (a sticky folder
// lets only the owners do so).
bool may_rename(const struct stat& folder, const struct stat& file) {
  const uid_t me = ::geteuid();
  return me == 0 || !(folder.st_mode & S_ISVTX) || file.st_uid == me || folder.st_uid == me;
}

// What a restore does to the key files, checked as this user: both names
// replaced in the folder, and each file of another pair renamed aside, a
// secret_key made owner-only first (chmod, which only its owner may do).
void require_key_files_changeable(const fs::path& folder, const stored_pairs::hex_pair& pair) {
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    refuse_key_file("cannot write the key files in " + paths::shown(folder), errno);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0)
    refuse_key_file("cannot read " + paths::shown(folder), errno);
  const struct {
    const char* name;
    std::string_view expected;
  } files[] = {{kSecretKeyFile, {pair.prv.data(), pair.prv.size()}}, {kPublicKeyFile, pair.pub}};
  for (const auto& file : files) {
    struct stat st {};
    if (::lstat((folder / file.name).c_str(), &st) != 0) continue;
    if (!may_rename(dir, st)) refuse_key_file(std::string("cannot replace ") + file.name, EPERM);
    const bool set_aside =
        S_ISREG(st.st_mode) &&
        key_files::state_of(folder / file.name, file.expected) != key_files::file_state::matches;
    if (set_aside && file.name == std::string_view(kSecretKeyFile) && ::geteuid() != 0 &&
        st.st_uid != ::geteuid())
      refuse_key_file(std::string("cannot set aside ") + file.name +
                          " (it holds another key and belongs to another user): chmod",
                      EPERM);
  }
}

// Takes the database's write lock for a restore's change into `write`
// before anything changes, waiting at most the engine's busy wait.
void hold_for_writing(std::optional<database_connection::source_write>& write,
                      const database_connection::source& node) {
  try {
    write.emplace(node);
  } catch (const common::Error& e) {
    throw common::Error("cannot restore into " + paths::shown(node.database) + ": " + e.what() +
                            "; nothing was changed",
                        e.code());
  }
}

}  // namespace

target::target(const fs::path& node_dir)
    : node_(node_dir::entered(node_dir)), locks_({node_.folder}) {
  node_database::require(node_.source);
  live_format::require_known_format(node_.source);
  if (!database_in_place(node_.source)) generate_database::create_software_database(node_.source);
}

void target::report_location(const std::string& pub_hex) const {
  note::print(identity::location_note(node_.source.database, fingerprint::of_key_hex(pub_hex),
                                      node_.folder, key_files::file_state::matches,
                                      key_files::file_state::matches));
}

void complete(const target& node, const stored_pairs::hex_pair& restored,
              const std::vector<stored_pairs::hex_pair>& replaced,
              const std::function<void()>& commit_database) {
  const fs::path& folder = node.node().folder;
  const std::time_t now = std::time(nullptr);
  require_key_files_changeable(folder, restored);
  key_files::remove_leftovers(folder);
  // Written and flushed under temporary names now: a folder that cannot
  // take them fails while nothing has changed.
  key_file_writes files(folder, restored);
  // Stored pairs that the key files do not hold are copied aside before the
  // database loses them; those the key files hold go with them below.
  stored_pairs::set_aside(node.node(), replaced, {folder / kSecretKeyFile, folder / kPublicKeyFile},
                          now);
  commit_database();
  // The key files move only once the database holds the restored pair, so
  // a kill before leaves the old node with its key files.
  identity::report_set_aside(key_files::set_aside_other_pair(
      folder, {restored.prv.data(), restored.prv.size()}, restored.pub, now));
  files.commit();
  node.report_location(restored.pub);
}

void run(const fs::path& node_dir, const fs::path& secret_key_file) {
  const rsa_helper::key_pair pair = read_pair(secret_key_file);
  const target node(node_dir);
  node_database::upgrade_for_writing(node.source());
  const stored_pairs::hex_pair restored = stored_pairs::of(pair);
  const std::vector<stored_pairs::hex_pair> others =
      stored_pairs::other_than(node.source(), restored);
  const bool stored_already = others.empty() && stored_pairs::count(node.source()) == 1;
  std::optional<database_connection::source_write> write;
  if (!stored_already) hold_for_writing(write, node.source());
  complete(node, restored, others, [&write, &restored] {
    if (!write) return;
    database_query::replace_rsa_hex(write->connection(), restored.prv, restored.pub);
    write->commit();
  });
}

}  // namespace vellamesh::key_tool::restore
