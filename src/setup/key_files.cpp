#include "setup/key_files.h"

#include <array>
#include <cerrno>

#include <sys/stat.h>

#include "vellamesh/common/bytes.h"
#include "vellamesh/common/error.h"
#include "common/durable_file.h"
#include "common/small_file.h"

namespace vellamesh::key_files {
namespace {

namespace fs = std::filesystem;

// Enough for every run of one second to find a free name.
constexpr int kMaxAttempts = 1000;

struct KeyFile {
  const char* name;
  std::string_view expected;
  bool secret;
};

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

bool holds_another_key(const KeyFile& file) {
  return movable(file.name) && state_of(file.name, file.expected) != State::kMatches;
}

void make_owner_only(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return;
  if (::chmod(path.c_str(), 0600) != 0)
    throw common::Error("cannot set aside " + path.string() + ": chmod: " +
                        common::errno_text(errno));
}

bool any_taken(const std::vector<KeyFile>& files, std::size_t from, std::time_t now, int attempt) {
  for (std::size_t i = from; i < files.size(); ++i)
    if (name_taken(set_aside_name(files[i].name, now, attempt))) return true;
  return false;
}

// Moves `file` to `target`; false, leaving it in place, when something has
// taken that name.
bool move_aside(const KeyFile& file, const fs::path& target) {
  if (file.secret) make_owner_only(file.name);
  try {
    return durable_file::move_into_place_unless_taken(file.name, target);
  } catch (const common::Error& e) {
    // Without the set-aside the new pair would overwrite this one: the run
    // stops here, before the new pair is stored, and the file stays as it is.
    throw common::Error("cannot set aside " + std::string(file.name) + " (it holds another key): " +
                        e.what());
  }
}

}  // namespace

State state_of(const fs::path& path, std::string_view expected) {
  if (!name_taken(path)) return State::kMissing;
  try {
    std::string contents = small_file::read(path, "key file");
    const bool same = contents == expected;
    common::cleanse(contents);  // it may hold a private key
    return same ? State::kMatches : State::kOther;
  } catch (const common::Error&) {
    return State::kUnreadable;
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
  std::vector<KeyFile> files;
  for (const KeyFile& file : {KeyFile{kSecretKeyFile, prv_hex, true},
                              KeyFile{kPublicKeyFile, pub_hex, false}})
    if (holds_another_key(file)) files.push_back(file);
  std::vector<fs::path> kept;
  for (int attempt = 1; kept.size() < files.size(); ++attempt) {
    if (attempt > kMaxAttempts)
      throw common::Error("cannot set aside " + std::string(files[kept.size()].name) +
                          ": every name for this second is taken");
    if (any_taken(files, kept.size(), now, attempt)) continue;
    while (kept.size() < files.size()) {
      const KeyFile& file = files[kept.size()];
      const fs::path target = set_aside_name(file.name, now, attempt);
      if (!move_aside(file, target)) break;  // taken meanwhile: the next attempt
      kept.push_back(target);
    }
  }
  return kept;
}

}  // namespace vellamesh::key_files
