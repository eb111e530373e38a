// Installations for the fault tests.
//
// Every case runs the built tool in an installation of its own (a
// temporary program directory and working directory), so cases can run side
// by side in threads; nothing here touches the process's working directory
// or the store's program directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_node.h"

namespace vellamesh::fault {

// The helper program that stands in for the node's other programs.
test_support::launch helper(std::vector<std::string> args);

// An installation whose program directory holds a copy of the tool from
// the start; it is never activated, and its runs are made with tool() or
// test_support::run_vellamesh.
class installation : public test_support::temp_node {
 public:
  installation();

  // The environment that makes the tool act at one call; see
  // tests/fault/preload/fault_inject.c. `rule` is `call:text:n:action`;
  // with the action lose-power the run ends as at a power loss, with what
  // it had not made durable dropped, and "exit:exit:1:lose-power" loses
  // the power just after the run ended.
  // The fault library is a copy inside the installation, so that a run as
  // "nobody" can load it wherever the build folder is.
  std::vector<std::string> fault_env(const std::string& rule) const;

  // Hands the installation to user "nobody" when the tests run as root, so
  // that permissions bind; runs must then be made with `unprivileged`.
  void give_away() const;

 private:
  std::filesystem::path fault_library_;
};

// An initialised node (test_support::first_run), to copy from where a
// first run is not what is tested; throws when that run failed.
const test_support::temp_node& prototype();

// The same with the rsa table emptied and no files in the working
// directory: a database whose node has no key pair.
const test_support::temp_node& keyless_prototype();

// What an installation holds, read without the store's global state.
struct node_state {
  bool database = false;
  std::string integrity;            // PRAGMA integrity_check
  std::string journal_mode;         // PRAGMA journal_mode
  std::vector<std::string> tables;  // in creation order, sqlite_sequence left out
  std::vector<std::pair<std::string, std::string>> pairs;  // rsa rows (privkey, pubkey)
  std::int64_t node_rows = 0;
  std::optional<std::string> secret_key, public_key, config;  // regular files only
  std::vector<std::string> program_files, work_files;         // names, sorted
};
node_state read_state(const test_support::temp_node& node);

// The note of a run that switched a database to WAL mode.
inline constexpr const char* kWalSwitchNote =
    "vellamesh: switched the database to write-ahead logging (WAL), so that other programs of "
    "the node can read and write it at the same time";

// Puts the node's database back in rollback-journal mode, as an older node
// kept it.
void use_rollback_journal(const test_support::temp_node& node);

// Checks, as gtest failures naming `where`:
// the node is initialised: seven tables in WAL mode, one key pair whose
// halves match, the default configuration, key files (when present) equal
// to the stored pair, and no other files left (no temporaries, no journal,
// no -wal or -shm);
void expect_initialised(const node_state& state, const std::string& where);
// no file of the node is truncated or empty: each present key file is a
// whole key of its kind and a present config.json is the default text.
void expect_whole_files(const installation& node, const std::string& where);

// Where a fault test's run starts.
enum class start_state {
  empty,             // a first run
  without_config,    // an initialised node whose config.json was removed
  stale_key_files,   // the database removed, the key files of its pair left
  rollback_journal,  // an initialised node whose database keeps a rollback journal
};

// Makes `node` as `start` says (prototype() copied, then the file removed).
void prepare(const installation& node, start_state start);

// Runs the tool again on a node a fault left behind and checks, as gtest
// failures naming `where`, that it ends whole: the run succeeds with nothing
// to report but the node's place (and the switch to WAL mode when
// `switches_to_wal`: the faulted run had not made it), generates a key pair
// exactly when `generates_keys`, leaves the node initialised, and a run
// after it changes nothing.
void expect_rerun_makes_it_whole(const installation& node, bool generates_keys,
                                 const std::string& where, bool switches_to_wal = false);

// Runs each case in a thread of its own and waits for all; gtest
// assertions inside a case are safe (EXPECT_*, or ASSERT_* in a helper).
void run_side_by_side(const std::vector<std::function<void()>>& cases);

// The tool's error line for a failure.
std::string error_line(const test_support::run_outcome& outcome);

// The run's notes on standard error without the closing line that names
// the node, which every run that initialised or loaded one ends with.
std::vector<std::string> notes(const test_support::run_outcome& outcome);

}  // namespace vellamesh::fault
