// Temporary installations for tests: a program directory that holds the
// database and a working directory for config.json, key files and data.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellamesh::test_support {

// While it lives, the store uses `program_dir()` as the program directory
// and the process's working directory is `work_dir()`. Both are removed,
// and the old working directory restored, when it goes.
class TempNode {
 public:
  // A node that is not activated at once leaves the store and the working
  // directory alone until activate() is called.
  explicit TempNode(bool activate_now = true);
  void activate();
  // Gives the store and the working directory back as they were.
  void deactivate();
  TempNode(const TempNode&) = delete;
  TempNode& operator=(const TempNode&) = delete;
  ~TempNode();

  const std::filesystem::path& program_dir() const { return program_dir_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  std::filesystem::path database_path() const { return program_dir_ / "vellamesh.db"; }

  // Creates the database with its tables, keeping its console lines out of
  // the test's output.
  void create_database() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path program_dir_;
  std::filesystem::path work_dir_;
  std::filesystem::path old_cwd_;
  bool active_ = false;
  // The process that made the folders; a death test's child, which runs
  // static destructors when it exits, must not remove them.
  pid_t owner_ = 0;
};

// A test with a fresh installation of its own.
class NodeTest : public ::testing::Test {
 protected:
  TempNode node;
};

// A test with a fresh installation whose database exists.
class DatabaseTest : public NodeTest {
 protected:
  void SetUp() override { node.create_database(); }
};

struct RunResult {
  int status = -1;  // exit status as the shell reads it (0..255), or -1 on a signal
  int signal = 0;
  std::string out;
  std::string err;
  std::vector<std::string> out_lines() const;
};

// Copies the built executable into the node's program directory (once) and
// runs it there with `args`, from the node's working directory.
RunResult run_vellamesh(const TempNode& node, const std::vector<std::string>& args = {});

// Everything written to standard output while `fn` runs.
template <class Fn>
std::string capture_stdout(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

// Splits text into lines, without their line feeds.
std::vector<std::string> lines(const std::string& text);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);

}  // namespace vellamesh::test_support
