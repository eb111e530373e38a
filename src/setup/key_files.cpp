#include "setup/key_files.h"

#include <array>
#include <cerrno>
#include <optional>

#include <sys/stat.h>

#include "vellamesh/common/bytes.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "common/durable_file.h"
#include "common/small_file.h"

namespace vellamesh::key_files {
namespace {

namespace fs = std::filesystem;

// Enough for every run of one second to find a free name.
constexpr int kMaxAttempts = 1000;

struct key_file {
  const char* name;  // as messages name it
  std::string_view expected;
  bool secret;
  fs::path path;  // in the folder worked on
};

// The key files in `folder` (empty: the working directory, by their names
// alone).
std::vector<key_file> both_in(const fs::path& folder, std::string_view prv_hex,
                              std::string_view pub_hex) {
  return {key_file{kSecretKeyFile, prv_hex, true, folder / kSecretKeyFile},
          key_file{kPublicKeyFile, pub_hex, false, folder / kPublicKeyFile}};
}

bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Only files and links to them are a key file that can be set aside; a
// directory in the way makes the later write fail as before.
bool movable(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  return type == fs::file_type::regular || type == fs::file_type::symlink;
}

bool holds_another_key(const key_file& file) {
  return movable(file.path) && state_of(file.path, file.expected) != file_state::matches;
}

// What the write of the new pair would refuse is refused before any file is
// set aside, so that a run that fails has moved nothing.
void require_writable(const std::vector<key_file>& files) {
  for (const key_file& file : files)
    if (!movable(file.path)) durable_file::require_replaceable(file.path, file.name);
}

// The time part of a set-aside name: "YYYYMMDDTHHMMSSZ", after an attempt's
// number and a dot from the second attempt on.
bool is_set_aside_suffix(std::string_view suffix) {
  const std::size_t dot = suffix.find('.');
  if (dot != std::string_view::npos) {
    if (dot == 0 || suffix.substr(0, dot).find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    suffix.remove_prefix(dot + 1);
  }
  return suffix.size() == 16 && suffix[8] == 'T' && suffix[15] == 'Z' &&
         suffix.substr(0, 8).find_first_not_of("0123456789") == std::string_view::npos &&
         suffix.substr(9, 6).find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the private key hex in `secret_file` is the private half of the
// public key hex `pub_hex`; false for anything that is not a private key.
bool pairs_with(const fs::path& secret_file, std::string_view pub_hex) {
  try {
    const common::SecretString prv_hex = small_file::read_secret(secret_file, "key file");
    return rsa_helper::public_key_hex(rsa_helper::parse_private_key_hex(prv_hex)) == pub_hex;
  } catch (const common::Error&) {
    return false;
  }
}

// A set-aside that a killed run left half done: secret_key already moved to
// its set-aside name, its public_key still in place. Returns the name that
// public_key must take so that the pair keeps one time, if there is one.
std::optional<fs::path> unfinished_set_aside(const fs::path& folder) {
  if (name_taken(folder / kSecretKeyFile) || !movable(folder / kPublicKeyFile)) return std::nullopt;
  std::string pub_hex;
  try {
    pub_hex = small_file::read(folder / kPublicKeyFile, "key file");
  } catch (const common::Error&) {
    return std::nullopt;
  }
  const std::string secret_prefix = std::string(kSecretKeyFile) + ".";
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder.empty() ? "." : folder, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(secret_prefix)) continue;
    const std::string suffix = name.substr(secret_prefix.size());
    const fs::path partner = folder / (std::string(kPublicKeyFile) + "." + suffix);
    if (is_set_aside_suffix(suffix) && !name_taken(partner) && pairs_with(folder / name, pub_hex))
      return partner;
  }
  return std::nullopt;
}

void make_owner_only(const key_file& file) {
  std::error_code ec;
  if (fs::symlink_status(file.path, ec).type() != fs::file_type::regular) return;
  if (::chmod(file.path.c_str(), 0600) != 0)
    throw common::Error("cannot set aside " + note::printable(file.name) +
                        ": chmod: " + common::errno_text(errno));
}

bool any_taken(const fs::path& folder, const std::vector<key_file>& files, std::size_t from,
               std::time_t now, int attempt) {
  for (std::size_t i = from; i < files.size(); ++i)
    if (name_taken(folder / set_aside_name(files[i].name, now, attempt))) return true;
  return false;
}

// Moves `file` to `target` (`target_name` in its folder); false, leaving it
// in place, when something has taken that name.
bool move_aside(const key_file& file, const fs::path& target, const fs::path& target_name) {
  if (file.secret) make_owner_only(file);
  try {
    return durable_file::move_into_place_unless_taken(file.path, target, target_name);
  } catch (const common::Error& e) {
    // Without the set-aside the new pair would overwrite this one: the run
    // stops here, before the new pair is stored, and the file stays as it is.
    throw common::Error("cannot set aside " + std::string(file.name) +
                        " (it holds another key): " + e.what());
  }
}

// A temporary file that a run finished, flushed and would have named: it
// holds exactly the key hex and has the file's mode.
bool is_finished_write(const fs::path& temp, std::string_view expected, mode_t mode) {
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode)
    return false;
  return state_of(temp, expected) == file_state::matches;
}

}  // namespace

void remove_leftovers(const fs::path& folder) {
  for (const char* file : {kSecretKeyFile, kPublicKeyFile})
    durable_file::remove_leftovers(folder / file);
}

void finish_interrupted_writes(std::string_view prv_hex, std::string_view pub_hex) {
  for (const key_file& file : both_in({}, prv_hex, pub_hex)) {
    if (!name_taken(file.name)) {
      const mode_t mode = file.secret ? durable_file::kOwnerOnly : durable_file::kShared;
      for (const fs::path& temp : durable_file::find_leftovers(file.name))
        if (is_finished_write(temp, file.expected, mode) &&
            durable_file::move_into_place_unless_taken(temp, file.name))
          break;
    }
    durable_file::remove_leftovers(file.name);
  }
}

std::string set_aside_name(std::string_view file, std::time_t when, int attempt) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  std::array<char, 32> stamp{};
  const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
  std::string name = std::string(file) + ".";
  if (attempt > 1) name += std::to_string(attempt) + ".";
  return name + std::string(stamp.data(), length);
}

std::vector<fs::path> set_aside_other_pair(std::string_view prv_hex, std::string_view pub_hex,
                                           std::time_t now) {
  return set_aside_other_pair({}, prv_hex, pub_hex, now);
}

std::vector<fs::path> set_aside_other_pair(const fs::path& folder, std::string_view prv_hex,
                                           std::string_view pub_hex, std::time_t now) {
  const std::vector<key_file> both = both_in(folder, prv_hex, pub_hex);
  require_writable(both);
  if (const auto partner = unfinished_set_aside(folder))
    if (move_aside(both[1], *partner, partner->filename())) return {*partner};
  std::vector<key_file> files;
  for (const key_file& file : both)
    if (holds_another_key(file)) files.push_back(file);
  std::vector<fs::path> kept;
  for (int attempt = 1; kept.size() < files.size(); ++attempt) {
    if (attempt > kMaxAttempts)
      throw common::Error("cannot set aside " + std::string(files[kept.size()].name) +
                          ": every name for this second is taken");
    if (any_taken(folder, files, kept.size(), now, attempt)) continue;
    while (kept.size() < files.size()) {
      const key_file& file = files[kept.size()];
      const std::string name = set_aside_name(file.name, now, attempt);
      if (!move_aside(file, folder / name, name)) break;  // taken meanwhile: the next attempt
      kept.push_back(folder / name);
    }
  }
  return kept;
}

}  // namespace vellamesh::key_files
