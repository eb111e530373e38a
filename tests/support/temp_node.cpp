#include "support/temp_node.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "vellamesh/store/generate_database.h"
#include "vellamesh/store/locator.h"

namespace vellamesh::test_support {
namespace fs = std::filesystem;

temp_directory::temp_directory(const std::string& prefix) : owner_(::getpid()) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_directory::~temp_directory() {
  if (::getpid() != owner_) return;
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so they go too.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

temp_node::temp_node(bool activate_now)
    : program_dir_(root_.path() / "program"), work_dir_(root_.path() / "work") {
  fs::create_directory(program_dir_);
  fs::create_directory(work_dir_);
  if (activate_now) activate();
}

void temp_node::activate() {
  if (!active_) old_cwd_ = fs::current_path();
  fs::current_path(work_dir_);
  locator::set_program_directory(program_dir_);
  active_ = true;
}

void temp_node::deactivate() {
  if (!active_) return;
  locator::set_program_directory({});
  std::error_code ec;
  fs::current_path(old_cwd_, ec);
  active_ = false;
}

temp_node::~temp_node() { deactivate(); }

void temp_node::create_database() const {
  capture_stdout([] { generate_database::create_software_database(); });
}

launch temp_node::tool(std::vector<std::string> args, std::vector<std::string> env) const {
  test_support::launch launch;
  launch.exe = program_dir_ / "vellamesh";
  if (!fs::exists(launch.exe)) copy_program(VELLAMESH_EXECUTABLE, launch.exe);
  launch.args = std::move(args);
  launch.cwd = work_dir_;
  launch.env = std::move(env);
  return launch;
}

run_outcome run_vellamesh(const temp_node& node, std::vector<std::string> args,
                          std::vector<std::string> env) {
  return run(node.tool(std::move(args), std::move(env)));
}

void copy_node(const temp_node& from, const temp_node& to) {
  fs::copy_file(from.database_path(), to.database_path(), fs::copy_options::overwrite_existing);
  for (const auto& entry : fs::directory_iterator(from.work_dir()))
    fs::copy(entry.path(), to.work_dir() / entry.path().filename(),
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

first_run_result::first_run_result() : node(false) {
  test_support::launch launch = node.tool();
  launch.umask = 022;
  outcome = run(launch);
}

const first_run_result& first_run() {
  static const first_run_result made;
  return made;
}

void copy_first_run_into_folder(const fs::path& dir, const fs::path& executable) {
  const temp_node& first = first_run().node;
  fs::copy_file(first.database_path(), dir / "vellamesh.db");
  for (const char* name : {"secret_key", "public_key", "config.json"})
    fs::copy_file(first.file(name), dir / name);
  for (const char* name : {"secret_key", "vellamesh.db"})
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
  copy_program(executable, dir / "vellamesh");
}

void InitialisedNodeTest::SetUp() {
  const first_run_result& from = first_run();
  ASSERT_EQ(from.outcome.status, 0) << from.outcome.err;
  copy_node(from.node, node);
  fs::permissions(node.file("secret_key"), fs::perms::owner_read | fs::perms::owner_write);
}

namespace {

// What a snapshot keeps of an entry.
std::string entry_text(const fs::directory_entry& entry) {
  if (entry.is_symlink()) return "link to " + fs::read_symlink(entry.path()).string();
  if (entry.is_directory()) return "directory";
  if (entry.is_regular_file()) return "file " + read_file(entry.path());
  return "special file";
}

}  // namespace

node_snapshot snapshot(const temp_node& node) {
  node_snapshot entries;
  for (const auto& dir : {node.program_dir(), node.work_dir()})
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.path() == node.program_dir() / "vellamesh") continue;
      entries[entry.path().string()] = entry_text(entry);
    }
  return entries;
}

node_snapshot snapshot_of(const fs::path& dir) {
  node_snapshot entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path() != dir / "vellamesh") entries[entry.path().string()] = entry_text(entry);
  return entries;
}

std::vector<std::string> changed_files(const node_snapshot& before, const node_snapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [name, bytes] : before) {
    const auto now = after.find(name);
    if (now == after.end()) changed.push_back("removed " + name);
    else if (now->second != bytes) changed.push_back("changed " + name);
  }
  for (const auto& [name, bytes] : after)
    if (!before.count(name)) changed.push_back("added " + name);
  return changed;
}

std::vector<std::string> changes_since(const temp_node& node, const node_snapshot& before) {
  return changed_files(before, snapshot(node));
}

}  // namespace vellamesh::test_support
