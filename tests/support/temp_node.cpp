#include "support/temp_node.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vellamesh/store/generate_database.h"
#include "vellamesh/store/locator.h"

using namespace vellamesh;

extern char** environ;

namespace vellamesh::test_support {
namespace fs = std::filesystem;

TempNode::TempNode(bool activate_now) : owner_(::getpid()) {
  std::string pattern = (fs::temp_directory_path() / "vellamesh-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  program_dir_ = root_ / "program";
  work_dir_ = root_ / "work";
  fs::create_directory(program_dir_);
  fs::create_directory(work_dir_);
  if (activate_now) activate();
}

void TempNode::activate() {
  if (!active_) old_cwd_ = fs::current_path();
  fs::current_path(work_dir_);
  locator::set_program_directory(program_dir_);
  active_ = true;
}

void TempNode::deactivate() {
  if (!active_) return;
  locator::set_program_directory({});
  std::error_code ec;
  fs::current_path(old_cwd_, ec);
  active_ = false;
}

TempNode::~TempNode() {
  deactivate();
  if (::getpid() != owner_) return;
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so they go too.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

void TempNode::create_database() const {
  capture_stdout([] { generate_database::create_software_database(); });
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> RunResult::out_lines() const { return lines(out); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

RunResult run_vellamesh(const TempNode& node, const std::vector<std::string>& args) {
  const fs::path exe = node.program_dir() / "vellamesh";
  if (!fs::exists(exe)) fs::copy_file(VELLAMESH_EXECUTABLE, exe);
  const fs::path out_file = node.program_dir().parent_path() / "stdout.txt";
  const fs::path err_file = node.program_dir().parent_path() / "stderr.txt";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, node.work_dir().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> argv_text = {exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start vellamesh");
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
  }
  RunResult result;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  return result;
}

}  // namespace vellamesh::test_support
