// Processes and installations for the fault tests.
//
// Every case runs the built tool in an installation of its own (a
// temporary program directory and working directory), so cases can run side
// by side in threads; nothing here touches the process's working directory
// or the store's program directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_node.h"

namespace vellamesh::fault {

using Seconds = std::chrono::duration<double>;

// Every process a test starts is killed when it runs longer than this.
inline constexpr Seconds kProcessDeadline{90};

struct Outcome {
  int status = -1;  // exit status (0..255), or -1 after a signal
  int signal = 0;
  bool core_dumped = false;  // the signal made the kernel write a core dump
  bool timed_out = false;
  std::string out;
  std::string err;
  Seconds elapsed{0};
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
};

// What a child's standard output is.
enum class Output {
  kPipe,        // a pipe the harness reads
  kClosedPipe,  // a pipe whose reader has gone (as `| head -1` once it quit)
  kFullDevice,  // /dev/full: every write fails with ENOSPC
  kClosed,      // no descriptor 1 at all
};

struct Launch {
  std::filesystem::path exe;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::string> env;  // "NAME=value", added to this process's environment
  bool unprivileged = false;     // as user "nobody" when the tests run as root
  std::optional<mode_t> umask;   // the child's umask, when not this process's
  Output output = Output::kPipe;
  bool core_dumps = false;       // the child starts with core dumps allowed and SIGQUIT dumping
};

// One child process with its standard output and error captured. Each
// child is the only member of a process group of its own, so signals meant
// for the group that runs the tests (a terminal's, or the kernel's for a
// group left without a parent) never reach a child the test has stopped.
class Process {
 public:
  explicit Process(const Launch& launch);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Waits until a line starting with `prefix` has been printed; false when
  // the process ended or the time ran out first.
  bool wait_for_line(std::string_view prefix, Seconds timeout);
  // The same for a line of standard error that contains `part`.
  bool wait_for_error(std::string_view part, Seconds timeout);
  // Waits until the process stopped itself (SIGSTOP); false otherwise.
  bool wait_until_stopped(Seconds timeout);
  // True while the process has not ended, polled without blocking.
  bool running();
  void resume();
  void kill();
  // Collects the process's output and status, killing it at the deadline.
  Outcome wait(Seconds timeout = kProcessDeadline);
  // Time since the start, or since mark() was last called.
  Seconds since_mark() const;
  void mark();
  pid_t pid() const { return pid_; }

 private:
  void drain(int timeout_ms);
  bool wait_until(const std::function<bool()>& seen, Seconds timeout);
  bool reap(int options);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  bool exited_ = false;
  int wstatus_ = 0;
  std::chrono::steady_clock::time_point start_, mark_;
};

Outcome run(const Launch& launch, Seconds timeout = kProcessDeadline);

// The helper program that stands in for the node's other programs.
Launch helper(std::vector<std::string> args);

// An installation: a program directory holding a copy of the tool and the
// database, and a working directory for config.json and the key files.
class Installation {
 public:
  Installation();
  const std::filesystem::path& program_dir() const { return node_.program_dir(); }
  const std::filesystem::path& work_dir() const { return node_.work_dir(); }
  std::filesystem::path database() const { return node_.database_path(); }
  std::filesystem::path file(const std::string& name) const { return work_dir() / name; }

  // The tool run from the working directory.
  Launch tool(std::vector<std::string> args = {}, std::vector<std::string> env = {}) const;
  Outcome run_tool(std::vector<std::string> args = {}, std::vector<std::string> env = {}) const;

  // The environment that makes the tool act at one call; see
  // tests/fault/preload/fault_inject.c. `rule` is `call:text:n:action`.
  // The fault library is a copy inside the installation, so that a run as
  // "nobody" can load it wherever the build folder is.
  std::vector<std::string> fault_env(const std::string& rule) const;

  // Copies the database and the working directory's files of `other`.
  void copy_from(const Installation& other) const;
  // Hands the installation to user "nobody" when the tests run as root, so
  // that permissions bind; runs must then be made with `unprivileged`.
  void give_away() const;

 private:
  test_support::TempNode node_;
  std::filesystem::path fault_library_;
};

// An initialised node (one first run, made once per test process and
// shared), to copy from where a first run is not what is tested.
const Installation& prototype();

// The same with the rsa table emptied: a database whose node has no key pair.
const Installation& keyless_prototype();

// What an installation holds, read without the store's global state.
struct NodeState {
  bool database = false;
  std::string integrity;              // PRAGMA integrity_check
  std::vector<std::string> tables;    // in creation order, sqlite_sequence left out
  std::vector<std::pair<std::string, std::string>> pairs;  // rsa rows (privkey, pubkey)
  std::int64_t node_rows = 0;
  std::optional<std::string> secret_key, public_key, config;  // regular files only
  std::vector<std::string> program_files, work_files;  // names, sorted
};
NodeState read_state(const Installation& node);

// Every file of an installation and its bytes, to show a run changed none.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const Installation& node);
// The files that differ between two snapshots (added, removed or changed).
std::vector<std::string> changed_files(const Snapshot& before, const Snapshot& after);
// What changed in the installation since `before`; empty when nothing did.
std::vector<std::string> changes_since(const Installation& node, const Snapshot& before);

// Checks, as gtest failures naming `where`:
// the node is initialised: seven tables, one key pair whose halves match,
// the default configuration, key files (when present) equal to the stored
// pair, and no other files left (no temporaries, no journal);
void expect_initialised(const NodeState& state, const std::string& where);
// no file of the node is truncated or empty: each present key file is a
// whole key of its kind and a present config.json is the default text.
void expect_whole_files(const Installation& node, const std::string& where);

// Runs each case in a thread of its own and waits for all; gtest
// assertions inside a case are safe (EXPECT_*, or ASSERT_* in a helper).
void run_side_by_side(const std::vector<std::function<void()>>& cases);

// The tool's error line for a failure.
std::string error_line(const Outcome& outcome);

// The run's notes on standard error without the closing line that names
// the node, which every run that initialised or loaded one ends with.
std::vector<std::string> notes(const Outcome& outcome);

}  // namespace vellamesh::fault
