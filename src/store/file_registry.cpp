#include "store/file_registry.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include "vellamesh/common/error.h"
#include "common/paths.h"

namespace vellamesh::file_registry {
namespace {

struct registry_entry {
  file_identity identity;
  long connections = 0;
};

// Keyed by the path with its links resolved, as the engine names the
// files beside a database after it.
struct registry_state {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, registry_entry, std::less<>> entries;
};

registry_state& registry() {
  static registry_state instance;
  return instance;
}

std::string key_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return (ec ? paths::absolute(path) : resolved).string();
}

void release(const std::string& key) {
  registry_state& r = registry();
  {
    const std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(key);
    if (it != r.entries.end() && --it->second.connections == 0) r.entries.erase(it);
  }
  r.released.notify_all();
}

std::optional<file_identity> identity_at(const std::filesystem::path& path, bool folders) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (!folders && S_ISDIR(st.st_mode))) return std::nullopt;
  return file_identity{st.st_dev, st.st_ino};
}

}  // namespace

std::optional<file_identity> identity_of(const std::filesystem::path& path) {
  return identity_at(path, true);
}

std::optional<file_identity> identity_of_non_folder(const std::filesystem::path& path) {
  return identity_at(path, false);
}

held_claim claim(const std::filesystem::path& path, const std::optional<file_identity>& identity,
                 std::chrono::milliseconds wait) {
  if (!identity) return nullptr;
  std::string key = key_of(path);
  registry_state& r = registry();
  std::unique_lock lock(r.mutex);
  const auto other_file_open = [&] {
    const auto it = r.entries.find(key);
    return it != r.entries.end() && it->second.identity != *identity;
  };
  if (!r.released.wait_for(lock, wait, [&] { return !other_file_open(); }))
    throw common::Error("the database " + paths::shown(path) +
                            " was replaced while connections to the earlier file are open in "
                            "this process; try again once they are closed",
                        common::ErrorCode::busy);
  registry_entry& entry = r.entries[key];
  entry.identity = *identity;
  ++entry.connections;
  lock.unlock();
  // The deleter holds the key; the pointer itself is never read.
  return held_claim(static_cast<void*>(&r), [key = std::move(key)](void*) { release(key); });
}

}  // namespace vellamesh::file_registry
