// Files the tool cannot write: a directory in a file's place, read-only or
// unreadable folders, a working folder removed mid-run, a full disk, a
// failing flush. Each run fails with one clear line and a non-zero status
// (or, where the one possible write succeeds, initialises the node), and
// nothing already written is damaged; once the cause is gone, the next run
// initialises the node.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault/harness.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using fault::installation;
using test_support::process;
using test_support::run_outcome;
using test_support::seconds;

enum class start_state {
  empty,            // a first run
  keyless,          // a database without a key pair
  without_config,   // an initialised node whose config.json was removed
  stale_key_files,  // the database removed, the key files of its pair left
};

struct unwritable {
  const char* name;
  start_state start;
  // "dir:<file>": the file is a directory; "read-only:<folder>" (0555),
  // "no-read:<folder>" (0333): the folder, "work" or "program"; "gone:work":
  // the working folder is removed once the run reaches its key pair.
  std::string block;
  const char* fault;  // an injected failure, or nullptr
  int status;
  const char* message;  // the start of the error line (stdout's last line for status 253)
  bool pair_stored;     // whether the database then holds a key pair
  std::vector<std::string> written;  // the node's working files that exist afterwards
};

// Rows of a table, one case each, as wide as the columns need.
// clang-format off
const unwritable kCases[] = {
    // The key files are made ready before the pair is stored, so a key file
    // that cannot be written fails the run while the pair exists nowhere.
    {"secret_key is a directory", start_state::empty, "dir:secret_key", nullptr, 1,
     "vellamesh: error: cannot write secret_key: open: Is a directory", false, {}},
    {"public_key is a directory", start_state::empty, "dir:public_key", nullptr, 1,
     "vellamesh: error: cannot write public_key: open: Is a directory", false, {}},
    {"read-only working folder, first run", start_state::empty, "read-only:work", nullptr, 1,
     "vellamesh: error: cannot write secret_key: create temporary file: Permission denied", false,
     {}},
    {"read-only working folder, config.json", start_state::without_config, "read-only:work", nullptr, 1,
     "vellamesh: error: cannot write ./config.json: create temporary file: Permission denied",
     true, {"public_key", "secret_key"}},
    // The old key files hold another identity and cannot be set aside: the
    // run stops before the new pair is stored, and they stay as they were.
    {"read-only working folder, key files of a lost database", start_state::stale_key_files,
     "read-only:work", nullptr, 1,
     "vellamesh: error: cannot set aside secret_key (it holds another key)",
     false, {"config.json", "public_key", "secret_key"}},
    {"working folder removed during the run", start_state::empty, "gone:work", nullptr, 1,
     "vellamesh: error: cannot write secret_key: create temporary file: No such file or directory",
     false, {}},
    {"read-only program folder, first run", start_state::empty, "read-only:program", nullptr, 253,
     "unable to open database file", false, {}},
    // A folder that cannot be read cannot be locked: the run fails before it
    // changes anything, rather than go on unguarded.
    {"unreadable program folder", start_state::empty, "no-read:program", nullptr, 1,
     "vellamesh: error: cannot lock ", false, {}},
    {"unreadable working folder", start_state::without_config, "no-read:work", nullptr, 1,
     "vellamesh: error: cannot lock ", true, {"public_key", "secret_key"}},
    {"disk full creating the database", start_state::empty, "", "write:.vm~db:1:errno=28", 1,
     "vellamesh: error: database error: database or disk is full", false, {}},
    {"disk full storing the key pair", start_state::keyless, "", "write:vellamesh.db-wal:1:errno=28",
     1, "vellamesh: error: database error: database or disk is full", false, {}},
    {"disk full writing secret_key", start_state::empty, "", "write:.secret_key.:1:errno=28", 1,
     "vellamesh: error: cannot write secret_key: write: No space left on device", false, {}},
    {"flush failing for public_key", start_state::empty, "", "sync:.public_key.:1:errno=5", 1,
     "vellamesh: error: cannot write public_key: fsync: Input/output error", false, {}},
    {"disk full writing config.json", start_state::without_config, "", "write:.config.json.:1:errno=28",
     1, "vellamesh: error: cannot write ./config.json: write: No space left on device", true,
     {"public_key", "secret_key"}},
};
// clang-format on

void prepare(const installation& node, start_state start) {
  if (start == start_state::empty) return;
  test_support::copy_node(
      start == start_state::keyless ? fault::keyless_prototype() : fault::prototype(), node);
  if (start == start_state::without_config) fs::remove(node.file("config.json"));
  if (start == start_state::stale_key_files) fs::remove(node.database_path());
}

std::pair<std::string, std::string> split_block(const std::string& block) {
  const auto colon = block.find(':');
  return {block.substr(0, colon), block.substr(colon + 1)};
}

fs::path blocked_folder(const installation& node, const std::string& which) {
  return which == "work" ? node.work_dir() : node.program_dir();
}

// Puts the blockage in place (`on`) or takes it away again. A removed
// working folder is taken away by making it again.
void set_block(const installation& node, const std::string& block, bool on) {
  if (block.empty()) return;
  const auto [kind, what] = split_block(block);
  if (kind == "dir") {
    on ? (void)fs::create_directory(node.file(what)) : (void)fs::remove(node.file(what));
  } else if (kind == "gone") {
    if (!on) {
      fs::create_directory(node.work_dir());
      node.give_away();
    }
  } else {
    const fs::perms blocked = kind == "read-only" ? fs::perms(0555) : fs::perms(0333);
    fs::permissions(blocked_folder(node, what), on ? blocked : fs::perms(0755));
  }
}

// The failing run: a working folder that goes is removed while the run is
// stopped where it starts on the key pair.
run_outcome run_blocked(const installation& node, const unwritable& c) {
  const bool gone = split_block(c.block).first == "gone";
  auto launch = node.tool({}, c.fault ? node.fault_env(c.fault)
                              : gone  ? node.fault_env("print:generate RSA keys:1:stop")
                                      : std::vector<std::string>{});
  launch.unprivileged = true;
  if (!gone) return test_support::run(launch);
  test_support::process process(launch);
  EXPECT_TRUE(process.wait_until_stopped(seconds(30)));
  fs::remove_all(node.work_dir());
  process.resume();
  const run_outcome outcome = process.wait();
  set_block(node, c.block, false);
  return outcome;
}

// The node's working files that exist, in name order.
std::vector<std::string> node_files(const fault::node_state& state) {
  std::vector<std::string> files;
  if (state.config) files.push_back("config.json");
  if (state.public_key) files.push_back("public_key");
  if (state.secret_key) files.push_back("secret_key");
  return files;
}

void expect_failed_clearly(const unwritable& c, const run_outcome& failed) {
  EXPECT_EQ(failed.signal, 0);
  EXPECT_EQ(failed.status, c.status) << failed.out << failed.err;
  if (c.status == 0) {
    EXPECT_EQ(fault::notes(failed), std::vector<std::string>{});
    return;
  }
  const std::string line = c.status == 253 ? failed.out_lines().back() : fault::error_line(failed);
  EXPECT_EQ(line.rfind(c.message, 0), 0u) << line;
  if (c.status == 1) {
    EXPECT_EQ(failed.err_lines().size(), 1u) << failed.err;
  }
}

void run_unwritable(const unwritable& c) {
  SCOPED_TRACE(c.name);
  installation node;
  prepare(node, c.start);
  const auto old_state = fault::read_state(node);
  // Taken before the blockage, which is gone again when it is compared.
  const auto before = test_support::snapshot(node);
  set_block(node, c.block, true);
  node.give_away();

  const run_outcome failed = run_blocked(node, c);
  expect_failed_clearly(c, failed);
  set_block(node, c.block, false);

  const auto state = fault::read_state(node);
  EXPECT_EQ(state.pairs.size(), c.pair_stored ? 1u : 0u);
  if (c.pair_stored) {
    EXPECT_EQ(state.integrity, "ok");
  }
  EXPECT_EQ(node_files(state), c.written);
  if (c.start == start_state::without_config || c.start == start_state::keyless) {
    EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{})
        << "a file already written was changed";
  }
  fault::expect_whole_files(node, c.name);
  if (c.status == 0) {
    fault::expect_initialised(state, c.name);
    EXPECT_NE(state.secret_key, old_state.secret_key) << "the old key files were kept";
  }
  // A creation that failed leaves no database, not a broken one.
  if (c.start == start_state::empty && state.database) {
    EXPECT_EQ(state.integrity, "ok");
    EXPECT_EQ(state.tables.size(), 7u);
  }
  // No temporary file is left behind.
  for (const auto& dir : {node.program_dir(), node.work_dir()})
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      EXPECT_NE(name.front(), '.') << "left behind: " << entry.path();
      for (const char* journal : {"-journal", "-wal", "-shm"})
        EXPECT_EQ(name.find(journal), std::string::npos) << "left behind: " << entry.path();
    }

  // With the cause gone, the node is initialised; key files that were not
  // written with the pair are not written later, and a run that failed
  // before the pair was stored leaves the whole first run to the next.
  auto launch = node.tool();
  launch.unprivileged = true;
  const run_outcome rerun = test_support::run(launch);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  const auto done = fault::read_state(node);
  fault::expect_initialised(done, std::string(c.name) + ", run again");
  if (c.start == start_state::empty) {
    EXPECT_EQ(done.secret_key.has_value(), !c.pair_stored);
    EXPECT_EQ(done.public_key.has_value(), !c.pair_stored);
  }
}

TEST(UnwritableTest, FailsClearlyAndDamagesNothing) {
  fault::prototype();
  std::vector<std::function<void()>> cases;
  for (const auto& c : kCases) cases.emplace_back([&c] { run_unwritable(c); });
  fault::run_side_by_side(cases);
}

}  // namespace
