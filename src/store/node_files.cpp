#include "store/node_files.h"

#include <algorithm>

#include <sys/stat.h>

#include "vellamesh/common/bytes.h"
#include "vellamesh/common/error.h"
#include "common/paths.h"
#include "common/small_file.h"

namespace vellamesh::node_files {
namespace {

namespace fs = std::filesystem;

bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

file_state state_of(const fs::path& path, std::string_view expected) {
  if (!name_taken(path)) return file_state::missing;
  try {
    std::string contents = small_file::read(path, "key file");
    const bool same = contents == expected;
    common::cleanse(contents);  // it may hold a private key
    return same ? file_state::matches : file_state::other;
  } catch (const common::Error&) {
    return file_state::unreadable;
  }
}

std::optional<std::string> exposure_warning(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if ((st.st_mode & 077) == 0) return std::nullopt;
  const bool readable = (st.st_mode & 044) != 0;
  const std::string where = paths::shown(path);
  return where + (readable ? " is readable by others" : " is writable by others") + ": chmod 600 " +
         where;
}

bool holds_secret_key(const std::string& name) {
  const std::string file = kSecretKeyFile;
  return name == file || name.starts_with(file + ".");
}

std::vector<std::string> node_warnings(const fs::path& database, const fs::path& key_folder) {
  std::vector<std::string> found;
  if (auto warning = exposure_warning(database)) found.push_back(std::move(*warning));
  std::vector<fs::path> keys;
  std::error_code ec;
  for (fs::directory_iterator it(key_folder, ec), end; !ec && it != end; it.increment(ec))
    if (holds_secret_key(it->path().filename().string())) keys.push_back(it->path());
  std::sort(keys.begin(), keys.end());
  for (const fs::path& key : keys)
    if (auto warning = exposure_warning(key)) found.push_back(std::move(*warning));
  return found;
}

}  // namespace vellamesh::node_files
