#include "setup/file_modes.h"

#include <algorithm>

#include <sys/stat.h>

#include "vellamesh/common/note.h"
#include "setup/key_files.h"
#include "common/paths.h"

namespace vellamesh::file_modes {
namespace {

namespace fs = std::filesystem;

}  // namespace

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
  const std::string file = key_files::kSecretKeyFile;
  return name == file || name.starts_with(file + ".");
}

std::vector<std::string> node_warnings(const fs::path& database, const fs::path& work_dir) {
  std::vector<std::string> found;
  if (auto warning = exposure_warning(database)) found.push_back(std::move(*warning));
  std::vector<fs::path> keys;
  std::error_code ec;
  for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec))
    if (holds_secret_key(it->path().filename().string())) keys.push_back(it->path());
  std::sort(keys.begin(), keys.end());
  for (const fs::path& key : keys)
    if (auto warning = exposure_warning(key)) found.push_back(std::move(*warning));
  return found;
}

}  // namespace vellamesh::file_modes
