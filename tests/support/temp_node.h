// Temporary installations for tests: a program directory that holds the
// database and a working directory for config.json, key files and data.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/printers.h"
#include "support/process.h"

namespace vellamesh::test_support {

// A new folder under the system's temporary folder, removed with all it
// holds (read-only folders included) when this goes.
class temp_directory {
 public:
  explicit temp_directory(const std::string& prefix = "vellamesh-test-");
  temp_directory(const temp_directory&) = delete;
  temp_directory& operator=(const temp_directory&) = delete;
  ~temp_directory();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  // The process that made the folder; a death test's child, which runs
  // static destructors when it exits, must not remove it.
  pid_t owner_ = 0;
};

// While it is active, the store uses `program_dir()` as the program
// directory and the process's working directory is `work_dir()`. Both are
// removed, and the old working directory restored, when it goes.
class temp_node {
 public:
  // A node that is not activated at once leaves the store and the working
  // directory alone until activate() is called.
  explicit temp_node(bool activate_now = true);
  void activate();
  // Gives the store and the working directory back as they were.
  void deactivate();
  temp_node(const temp_node&) = delete;
  temp_node& operator=(const temp_node&) = delete;
  ~temp_node();

  const std::filesystem::path& program_dir() const { return program_dir_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  std::filesystem::path database_path() const { return program_dir_ / "vellamesh.db"; }
  // A file of the working directory.
  std::filesystem::path file(const std::string& name) const { return work_dir_ / name; }

  // Creates the database with its tables, keeping its console lines out of
  // the test's output.
  void create_database() const;

  // The built executable, copied into the program directory on first use,
  // run from the working directory with `args` and with `env` added to the
  // environment.
  launch tool(std::vector<std::string> args = {}, std::vector<std::string> env = {}) const;

 private:
  temp_directory root_;
  std::filesystem::path program_dir_;
  std::filesystem::path work_dir_;
  std::filesystem::path old_cwd_;
  bool active_ = false;
};

// A test with a fresh installation of its own.
class NodeTest : public ::testing::Test {
 protected:
  temp_node node;
};

// A test with a fresh installation whose database exists.
class DatabaseTest : public NodeTest {
 protected:
  void SetUp() override { node.create_database(); }
};

// Copies the database and everything in the working directory of `from`
// into `to`, replacing what is there.
void copy_node(const temp_node& from, const temp_node& to);

// A first run of the tool in an installation of its own, under umask 022,
// made once per test process (each first run makes a 4096-bit key) and
// shared, to copy from where a first run is not what is tested. It is never
// changed.
struct first_run_result {
  first_run_result();
  temp_node node;
  run_outcome outcome;
};
const first_run_result& first_run();

// Makes `dir` a node folder as scripts/run-node makes it, from the first
// run: its database, key files and config.json, the database and
// secret_key owner-only, and the tool (`executable`) beside them.
void copy_first_run_into_folder(const std::filesystem::path& dir,
                                const std::filesystem::path& executable);

// A test whose installation starts as a copy of the first run's, its
// secret_key owner-only.
class InitialisedNodeTest : public NodeTest {
 protected:
  void SetUp() override;
};

// Runs the node's tool (see temp_node::tool) to its end.
run_outcome run_vellamesh(const temp_node& node, std::vector<std::string> args = {},
                          std::vector<std::string> env = {});

// Every entry below an installation's two folders but the copy of the
// tool: a regular file by its bytes, anything else by its kind, so that a
// test can show a run changed none.
using node_snapshot = std::map<std::string, std::string>;
node_snapshot snapshot(const temp_node& node);
// The same for one folder (a node folder as scripts/run-node makes it), the
// copy of the tool in it left out.
node_snapshot snapshot_of(const std::filesystem::path& dir);
// The entries that differ between two snapshots (added, removed or changed).
std::vector<std::string> changed_files(const node_snapshot& before, const node_snapshot& after);
// What changed in the installation since `before`; empty when nothing did.
std::vector<std::string> changes_since(const temp_node& node, const node_snapshot& before);

// Everything written to standard output while `fn` runs.
template <class Fn>
std::string capture_stdout(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace vellamesh::test_support
