#include "fault/harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "vellamesh/cryptography/rsa_helper.h"
#include "setup/setup.h"
#include "store/schema.h"
#include "support/database_file.h"

using namespace vellamesh;

namespace vellamesh::fault {
namespace fs = std::filesystem;
using test_support::query_file;
using test_support::run_outcome;
using test_support::temp_node;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

}  // namespace

test_support::launch helper(std::vector<std::string> args) {
  test_support::launch launch;
  launch.exe = VELLAMESH_FAULT_HELPER;
  launch.args = std::move(args);
  return launch;
}

installation::installation()
    : temp_node(false), fault_library_(program_dir().parent_path() / "fault_inject.so") {
  tool();  // copies the executable
  test_support::copy_program(VELLAMESH_FAULT_INJECT, fault_library_);
  fs::permissions(fault_library_, fs::perms(0755));
}

std::vector<std::string> installation::fault_env(const std::string& rule) const {
  return {"LD_PRELOAD=" + fault_library_.string(), "VELLAMESH_FAULT=" + rule,
          // A sanitized build checks that its runtime is loaded first.
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

void installation::give_away() const {
  if (::geteuid() != 0) return;
  const fs::path root = program_dir().parent_path();
  ::chown(root.c_str(), kNobody, kNogroup);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    ::lchown(entry.path().c_str(), kNobody, kNogroup);
}

namespace {

// The first run's node with the rsa table emptied and no key files.
struct keyless_prototype_node {
  keyless_prototype_node() {
    test_support::copy_node(prototype(), node);
    for (const char* name : {"secret_key", "public_key", "config.json"})
      fs::remove(node.file(name));
    query_file(node.database_path(), "DELETE FROM rsa");
  }
  temp_node node{false};
};

// The rows of a query on the installation's database, none when it fails.
test_support::text_rows rows_or_none(const temp_node& node, const std::string& statement) {
  try {
    return query_file(node.database_path(), statement);
  } catch (const std::runtime_error&) {
    return {};
  }
}

// The bytes of a regular file; a directory in its place is no file.
std::optional<std::string> file_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  return test_support::read_file(path);
}

const std::vector<std::string> kTables(schema::kTables.begin(), schema::kTables.end());

}  // namespace

const temp_node& prototype() {
  const test_support::first_run_result& made = test_support::first_run();
  if (made.outcome.status != 0)
    throw std::runtime_error("prototype first run failed: " + made.outcome.err);
  return made.node;
}

const temp_node& keyless_prototype() {
  static const keyless_prototype_node made;
  return made.node;
}

node_state read_state(const temp_node& node) {
  node_state state;
  state.program_files = test_support::names_in(node.program_dir());
  state.work_files = test_support::names_in(node.work_dir());
  state.secret_key = file_if_present(node.file("secret_key"));
  state.public_key = file_if_present(node.file("public_key"));
  state.config = file_if_present(node.file("config.json"));
  std::error_code ec;  // a link loop is no database
  state.database = fs::is_regular_file(node.database_path(), ec);
  if (!state.database) return state;
  for (const auto& row : rows_or_none(node, "PRAGMA integrity_check")) state.integrity += row.at(0);
  for (const auto& row : rows_or_none(node, "PRAGMA journal_mode")) state.journal_mode = row.at(0);
  for (const auto& row : rows_or_none(node,
                                      "SELECT name FROM sqlite_master WHERE type = 'table' "
                                      "AND name != 'sqlite_sequence' ORDER BY rowid"))
    state.tables.push_back(row.at(0));
  for (const auto& row : rows_or_none(node, "SELECT privkey, pubkey FROM rsa ORDER BY id"))
    state.pairs.emplace_back(row.at(0), row.at(1));
  for (const auto& row : rows_or_none(node, "SELECT COUNT(*) FROM node"))
    state.node_rows = std::stoll(row.at(0));
  return state;
}

void use_rollback_journal(const temp_node& node) {
  const auto mode = query_file(node.database_path(), "PRAGMA journal_mode=DELETE");
  if (mode.empty() || mode[0].empty() || mode[0][0] != "delete")
    throw std::runtime_error("the database stays in WAL mode");
}

void expect_initialised(const node_state& state, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_TRUE(state.database);
  EXPECT_EQ(state.integrity, "ok");
  EXPECT_EQ(state.tables, kTables);
  EXPECT_EQ(state.journal_mode, "wal");
  ASSERT_EQ(state.pairs.size(), 1u);
  const auto& [privkey, pubkey] = state.pairs.front();
  try {
    const auto prv = rsa_helper::parse_private_key_hex(privkey);
    EXPECT_EQ(rsa_helper::public_key_hex(prv), pubkey) << "the stored halves differ";
  } catch (const std::exception& e) {
    ADD_FAILURE() << "stored private key does not parse: " << e.what();
  }
  EXPECT_EQ(pubkey.size(), 1100u);
  EXPECT_EQ(state.config, std::optional<std::string>(setup::kDefaultConfig));
  if (state.secret_key) {
    EXPECT_EQ(*state.secret_key, privkey) << "secret_key differs from the pair";
  }
  if (state.public_key) {
    EXPECT_EQ(*state.public_key, pubkey) << "public_key differs from the pair";
  }
  // Key files of an earlier pair are kept under a name that ends in the
  // time they were set aside.
  for (const auto& name : state.work_files)
    EXPECT_TRUE(name == "config.json" || name == "secret_key" || name == "public_key" ||
                test_support::is_set_aside_name(name))
        << "left in the working directory: " << name;
  EXPECT_EQ(state.program_files, (std::vector<std::string>{"vellamesh", "vellamesh.db"}));
}

void expect_whole_files(const installation& node, const std::string& where) {
  SCOPED_TRACE(where);
  const node_state state = read_state(node);
  if (state.secret_key) {
    EXPECT_NO_THROW(rsa_helper::parse_private_key_hex(*state.secret_key))
        << "secret_key is not whole";
  }
  if (state.public_key) {
    EXPECT_NO_THROW(rsa_helper::parse_public_key_hex(*state.public_key))
        << "public_key is not whole";
  }
  if (state.config) {
    EXPECT_EQ(*state.config, setup::kDefaultConfig) << "config.json is not whole";
  }
}

void prepare(const installation& node, start_state start) {
  if (start == start_state::empty) return;
  test_support::copy_node(prototype(), node);
  if (start == start_state::without_config) fs::remove(node.file("config.json"));
  if (start == start_state::stale_key_files) fs::remove(node.database_path());
  if (start == start_state::rollback_journal) use_rollback_journal(node);
}

void expect_rerun_makes_it_whole(const installation& node, bool generates_keys,
                                 const std::string& where, bool switches_to_wal) {
  SCOPED_TRACE(where);
  const run_outcome rerun = test_support::run_vellamesh(node);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(rerun.signal, 0);
  ASSERT_FALSE(rerun.err_lines().empty());
  EXPECT_TRUE(rerun.err_lines().back().starts_with("vellamesh: node database ")) << rerun.err;
  EXPECT_EQ(notes(rerun), switches_to_wal ? std::vector<std::string>{kWalSwitchNote}
                                          : std::vector<std::string>{});
  const auto lines = rerun.out_lines();
  const bool generated =
      std::find(lines.begin(), lines.end(), "setup: generate RSA keys") != lines.end();
  EXPECT_EQ(generated, generates_keys) << rerun.out;
  expect_initialised(read_state(node), where);

  // Once initialised, the node stays as it is.
  const auto before = test_support::snapshot(node);
  const run_outcome third = test_support::run_vellamesh(node);
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
}

void run_side_by_side(const std::vector<std::function<void()>>& cases) {
  std::vector<std::thread> threads;
  threads.reserve(cases.size());
  for (const auto& c : cases) threads.emplace_back(c);
  for (auto& t : threads) t.join();
}

std::string error_line(const run_outcome& outcome) {
  const auto lines = outcome.err_lines();
  return lines.empty() ? std::string() : lines.back();
}

std::vector<std::string> notes(const run_outcome& outcome) {
  std::vector<std::string> lines = outcome.err_lines();
  std::erase_if(lines, [](const std::string& line) {
    return line.rfind("vellamesh: node database ", 0) == 0;
  });
  return lines;
}

}  // namespace vellamesh::fault
