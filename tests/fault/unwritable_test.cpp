// Files the tool cannot write: a directory in a file's place, read-only
// folders, a full disk, a failing flush. Each run fails with one clear line
// and a non-zero status, and nothing already written is damaged; once the
// cause is gone, the next run initialises the node.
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
using fault::Installation;
using fault::Outcome;

enum class Start {
  kEmpty,          // a first run
  kKeyless,        // a database without a key pair
  kWithoutConfig,  // an initialised node whose config.json was removed
};

struct Unwritable {
  const char* name;
  Start start;
  std::string block;     // a file made a directory, or a folder made read-only
  const char* fault;     // an injected failure, or nullptr
  int status;
  const char* message;   // the start of the error line (stdout's last line for status 253)
  bool pair_stored;      // whether the database then holds a key pair
  std::vector<std::string> written;  // the node's working files that exist afterwards
};

const Unwritable kCases[] = {
    {"secret_key is a directory", Start::kEmpty, "dir:secret_key", nullptr, 1,
     "vellamesh: error: cannot write secret_key: open: Is a directory", true, {}},
    {"public_key is a directory", Start::kEmpty, "dir:public_key", nullptr, 1,
     "vellamesh: error: cannot write public_key: open: Is a directory", true, {"secret_key"}},
    {"config.json is a directory", Start::kWithoutConfig, "dir:config.json", nullptr, 1,
     "vellamesh: error: cannot write ./config.json: open: Is a directory", true,
     {"public_key", "secret_key"}},
    {"read-only working folder, first run", Start::kEmpty, "read-only:work", nullptr, 1,
     "vellamesh: error: cannot write secret_key: create temporary file: Permission denied", true,
     {}},
    {"read-only working folder, config.json", Start::kWithoutConfig, "read-only:work", nullptr, 1,
     "vellamesh: error: cannot write ./config.json: create temporary file: Permission denied",
     true, {"public_key", "secret_key"}},
    {"read-only program folder, first run", Start::kEmpty, "read-only:program", nullptr, 253,
     "unable to open database file", false, {}},
    {"disk full creating the database", Start::kEmpty, "", "write:.vellamesh.db.:1:errno=28", 1,
     "vellamesh: error: database error: database or disk is full", false, {}},
    {"disk full storing the key pair", Start::kKeyless, "", "write:vellamesh.db-journal:1:errno=28",
     1, "vellamesh: error: database error: database or disk is full", false, {}},
    {"disk full writing secret_key", Start::kEmpty, "", "write:.secret_key.:1:errno=28", 1,
     "vellamesh: error: cannot write secret_key: write: No space left on device", true, {}},
    {"flush failing for public_key", Start::kEmpty, "", "sync:.public_key.:1:errno=5", 1,
     "vellamesh: error: cannot write public_key: fsync: Input/output error", true,
     {"secret_key"}},
    {"disk full writing config.json", Start::kWithoutConfig, "", "write:.config.json.:1:errno=28",
     1, "vellamesh: error: cannot write ./config.json: write: No space left on device", true,
     {"public_key", "secret_key"}},
};

void prepare(const Installation& node, Start start) {
  if (start == Start::kEmpty) return;
  node.copy_from(start == Start::kKeyless ? fault::keyless_prototype() : fault::prototype());
  if (start == Start::kWithoutConfig) fs::remove(node.file("config.json"));
}

fs::path blocked_folder(const Installation& node, const std::string& which) {
  return which == "work" ? node.work_dir() : node.program_dir();
}

// Puts the blockage in place (`on`) or takes it away again.
void set_block(const Installation& node, const std::string& block, bool on) {
  if (block.empty()) return;
  const auto colon = block.find(':');
  const std::string kind = block.substr(0, colon), what = block.substr(colon + 1);
  if (kind == "dir") {
    on ? (void)fs::create_directory(node.file(what)) : (void)fs::remove(node.file(what));
  } else {
    fs::permissions(blocked_folder(node, what), on ? fs::perms(0555) : fs::perms(0755));
  }
}

// The node's working files that exist, in name order.
std::vector<std::string> node_files(const fault::NodeState& state) {
  std::vector<std::string> files;
  if (state.config) files.push_back("config.json");
  if (state.public_key) files.push_back("public_key");
  if (state.secret_key) files.push_back("secret_key");
  return files;
}

void run_unwritable(const Unwritable& c) {
  SCOPED_TRACE(c.name);
  Installation node;
  prepare(node, c.start);
  set_block(node, c.block, true);
  node.give_away();
  const auto before = fault::snapshot(node);

  auto launch = node.tool({}, c.fault ? fault::fault_env(c.fault) : std::vector<std::string>{});
  launch.unprivileged = true;
  const Outcome failed = fault::run(launch);
  EXPECT_EQ(failed.signal, 0);
  EXPECT_EQ(failed.status, c.status) << failed.out << failed.err;
  const std::string line = c.status == 253 ? failed.out_lines().back() : fault::error_line(failed);
  EXPECT_EQ(line.rfind(c.message, 0), 0u) << line;
  if (c.status == 1) {
    EXPECT_EQ(failed.err_lines().size(), 1u) << failed.err;
  }

  const auto state = fault::read_state(node);
  EXPECT_EQ(state.pairs.size(), c.pair_stored ? 1u : 0u);
  if (c.pair_stored) {
    EXPECT_EQ(state.integrity, "ok");
  }
  EXPECT_EQ(node_files(state), c.written);
  if (c.start == Start::kWithoutConfig || c.start == Start::kKeyless) {
    EXPECT_EQ(fault::changes_since(node, before), std::vector<std::string>{}) << "a file already written was changed";
  }
  fault::expect_whole_files(node, c.name);
  // A creation that failed leaves no database, not a broken one.
  if (c.start == Start::kEmpty && !c.pair_stored) {
    EXPECT_FALSE(state.database);
  }
  // No temporary file is left behind.
  for (const auto& dir : {node.program_dir(), node.work_dir()})
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      EXPECT_NE(name.front(), '.') << "left behind: " << entry.path();
      EXPECT_EQ(name.find("-journal"), std::string::npos) << "left behind: " << entry.path();
    }

  // With the cause gone, the node is initialised; key files that were not
  // written with the pair are not written later.
  set_block(node, c.block, false);
  launch = node.tool();
  launch.unprivileged = true;
  const Outcome rerun = fault::run(launch);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  fault::expect_initialised(fault::read_state(node), std::string(c.name) + ", run again");
}

TEST(UnwritableTest, FailsClearlyAndDamagesNothing) {
  fault::prototype();
  std::vector<std::function<void()>> cases;
  for (const auto& c : kCases) cases.emplace_back([&c] { run_unwritable(c); });
  fault::run_side_by_side(cases);
}

}  // namespace
