// Files as tests read and write them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vellamesh::test_support {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);

// The permission bits of the entry itself (a link is not followed); a test
// failure when there is none.
mode_t mode_of(const std::filesystem::path& path);

// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Whether `name` is one under which the key files of an earlier pair are
// kept: secret_key or public_key, an attempt number where one second saw
// several, and the UTC time they were set aside.
bool is_set_aside_name(const std::string& name);

// Sets the process's umask while it lives. Keep it around the call under
// test alone: a file the test framework makes under a umask such as 0777
// (the capture of an output stream) is one that only root can read back.
class umask_scope {
 public:
  explicit umask_scope(mode_t mask) : old_(::umask(mask)) {}
  ~umask_scope() { ::umask(old_); }
  umask_scope(const umask_scope&) = delete;
  umask_scope& operator=(const umask_scope&) = delete;

 private:
  mode_t old_;
};

}  // namespace vellamesh::test_support
