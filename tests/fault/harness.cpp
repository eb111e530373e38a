#include "fault/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/setup/setup.h"

using namespace vellamesh;

extern char** environ;

namespace vellamesh::fault {
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

bool as_root() { return ::geteuid() == 0; }

// Held while an executable is copied and while a process is forked: a child
// forked while another thread has a copy open for writing would inherit
// that descriptor, and executing the copy would then fail (ETXTBSY).
std::mutex& exec_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// This process's environment with `extra` added; a NAME given in `extra`
// replaces the inherited one, except ASAN_OPTIONS, which is extended.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& add : extra) {
    const std::string name = add.substr(0, add.find('=') + 1);
    auto same = std::find_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    if (same == env.end()) {
      env.push_back(add);
    } else if (name == "ASAN_OPTIONS=") {
      *same += ":" + add.substr(name.size());
    } else {
      *same = add;
    }
  }
  return env;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> Outcome::out_lines() const { return test_support::lines(out); }
std::vector<std::string> Outcome::err_lines() const { return test_support::lines(err); }

// ---- Process ----

namespace {

// Descriptors for a child's standard output: [0] is read by the harness
// (-1 when nothing is to be read), [1] becomes the child's descriptor 1
// (-1: none).
void open_output(Output output, int fds[2]) {
  fds[0] = fds[1] = -1;
  if (output == Output::kClosed) return;
  if (output == Output::kFullDevice) {
    fds[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else if (::pipe2(fds, O_CLOEXEC) == 0 && output == Output::kClosedPipe) {
    close_fd(fds[0]);  // the reader is gone before the child writes
  }
  if (fds[1] < 0) throw std::runtime_error("cannot make the child's standard output");
}

// In the child, before it starts: only async-signal-safe calls.
void set_up_child(const Launch& launch, int out, int err) {
  ::setpgid(0, 0);
  if (out >= 0) ::dup2(out, 1);
  else ::close(1);
  ::dup2(err, 2);
  if (launch.umask) ::umask(*launch.umask);
  if (launch.core_dumps) {
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
    // A shell's background job starts with SIGQUIT ignored.
    ::signal(SIGQUIT, SIG_DFL);
  }
}

}  // namespace

Process::Process(const Launch& launch) {
  int out_pipe[2], err_pipe[2];
  open_output(launch.output, out_pipe);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_text = {launch.exe.string()};
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_text = environment(launch.env);
  auto argv = c_strings(argv_text);
  auto envp = c_strings(env_text);
  const bool drop = launch.unprivileged && as_root();
  const std::string cwd = launch.cwd.string();

  start_ = mark_ = std::chrono::steady_clock::now();
  std::unique_lock lock(exec_mutex());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    set_up_child(launch, out_pipe[1], err_pipe[1]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0))
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  lock.unlock();
  close_fd(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

Process::~Process() {
  if (!exited_) {
    kill();
    reap(0);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void Process::drain(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    const bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close_fd(is_out ? out_fd_ : err_fd_);
    }
  }
}

bool Process::reap(int options) {
  if (exited_) return true;
  int wstatus = 0;
  const pid_t got = ::waitpid(pid_, &wstatus, options);
  if (got != pid_) return false;
  if (WIFSTOPPED(wstatus)) return false;
  exited_ = true;
  wstatus_ = wstatus;
  return true;
}

bool Process::wait_until(const std::function<bool()>& seen, Seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (seen()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (out_fd_ < 0 && err_fd_ < 0 && reap(WNOHANG)) return false;
    drain(20);
  }
}

bool Process::wait_for_line(std::string_view prefix, Seconds timeout) {
  return wait_until(
      [&] {
        for (const auto& line : test_support::lines(out_))
          if (line.rfind(prefix, 0) == 0 && out_.find(line + "\n") != std::string::npos)
            return true;
        return false;
      },
      timeout);
}

bool Process::wait_for_error(std::string_view part, Seconds timeout) {
  return wait_until(
      [&] {
        for (const auto& line : test_support::lines(err_))
          if (line.find(part) != std::string::npos && err_.find(line + "\n") != std::string::npos)
            return true;
        return false;
      },
      timeout);
}

bool Process::wait_until_stopped(Seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int wstatus = 0;
    const pid_t got = ::waitpid(pid_, &wstatus, WNOHANG | WUNTRACED);
    if (got == pid_) {
      if (WIFSTOPPED(wstatus)) return true;
      exited_ = true;
      wstatus_ = wstatus;
      return false;
    }
    drain(10);
  }
  return false;
}

bool Process::running() {
  drain(0);
  return !reap(WNOHANG);
}

void Process::resume() { ::kill(pid_, SIGCONT); }

void Process::kill() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
  }
}

Seconds Process::since_mark() const { return std::chrono::steady_clock::now() - mark_; }
void Process::mark() { mark_ = std::chrono::steady_clock::now(); }

Outcome Process::wait(Seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Outcome outcome;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timed_out = true;
      kill();
      break;
    }
    drain(50);
  }
  // The pipes close when the process ends, or earlier when it closed them.
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline && !outcome.timed_out) {
      outcome.timed_out = true;
      kill();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.elapsed = since_mark();
  drain(0);
  if (WIFEXITED(wstatus_)) outcome.status = WEXITSTATUS(wstatus_);
  if (WIFSIGNALED(wstatus_)) {
    outcome.signal = WTERMSIG(wstatus_);
    outcome.core_dumped = WCOREDUMP(wstatus_);
  }
  outcome.out = out_;
  outcome.err = err_;
  return outcome;
}

Outcome run(const Launch& launch, Seconds timeout) { return Process(launch).wait(timeout); }

Launch helper(std::vector<std::string> args) {
  Launch launch;
  launch.exe = VELLAMESH_FAULT_HELPER;
  launch.args = std::move(args);
  return launch;
}

// ---- Installation ----

Installation::Installation()
    : node_(false), fault_library_(program_dir().parent_path() / "fault_inject.so") {
  const std::lock_guard lock(exec_mutex());
  fs::copy_file(VELLAMESH_EXECUTABLE, program_dir() / "vellamesh");
  fs::copy_file(VELLAMESH_FAULT_INJECT, fault_library_);
  fs::permissions(fault_library_, fs::perms(0755));
}

std::vector<std::string> Installation::fault_env(const std::string& rule) const {
  return {"LD_PRELOAD=" + fault_library_.string(), "VELLAMESH_FAULT=" + rule,
          // A sanitized build checks that its runtime is loaded first.
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

Launch Installation::tool(std::vector<std::string> args, std::vector<std::string> env) const {
  Launch launch;
  launch.exe = program_dir() / "vellamesh";
  launch.args = std::move(args);
  launch.cwd = work_dir();
  launch.env = std::move(env);
  return launch;
}

Outcome Installation::run_tool(std::vector<std::string> args, std::vector<std::string> env) const {
  return run(tool(std::move(args), std::move(env)));
}

void Installation::copy_from(const Installation& other) const {
  fs::copy_file(other.database(), database(), fs::copy_options::overwrite_existing);
  for (const auto& entry : fs::directory_iterator(other.work_dir()))
    fs::copy(entry.path(), work_dir() / entry.path().filename(),
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

void Installation::give_away() const {
  if (!as_root()) return;
  const fs::path root = program_dir().parent_path();
  ::chown(root.c_str(), kNobody, kNogroup);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    ::lchown(entry.path().c_str(), kNobody, kNogroup);
}

namespace {

struct Prototype {
  Prototype() {
    const Outcome first = full.run_tool();
    if (first.status != 0) throw std::runtime_error("prototype first run failed: " + first.err);
    keyless.copy_from(full);
    for (const char* name : {"secret_key", "public_key", "config.json"})
      fs::remove(keyless.file(name));
    sqlite3* db = nullptr;
    sqlite3_open_v2(keyless.database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const int rc = sqlite3_exec(db, "DELETE FROM rsa", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot empty the prototype's rsa table");
  }
  Installation full, keyless;
};

Prototype& prototypes() {
  static Prototype made;
  return made;
}

// The rows of a query on a database opened by path; text columns only.
std::vector<std::vector<std::string>> query(sqlite3* db, const char* sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
                            : std::string());
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

// The bytes of a regular file; a directory in its place is no file.
std::optional<std::string> file_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  return test_support::read_file(path);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> kTables = {"node",   "data_owned", "data_shared", "finger",
                                          "address", "folder",     "rsa"};

}  // namespace

const Installation& prototype() { return prototypes().full; }
const Installation& keyless_prototype() { return prototypes().keyless; }

NodeState read_state(const Installation& node) {
  NodeState state;
  state.program_files = names_in(node.program_dir());
  state.work_files = names_in(node.work_dir());
  state.secret_key = file_if_present(node.file("secret_key"));
  state.public_key = file_if_present(node.file("public_key"));
  state.config = file_if_present(node.file("config.json"));
  std::error_code ec;  // a link loop is no database
  state.database = fs::is_regular_file(node.database(), ec);
  if (!state.database) return state;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(node.database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    for (const auto& row : query(db, "PRAGMA integrity_check")) state.integrity += row.at(0);
    for (const auto& row : query(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                     "name != 'sqlite_sequence' ORDER BY rowid"))
      state.tables.push_back(row.at(0));
    for (const auto& row : query(db, "SELECT privkey, pubkey FROM rsa ORDER BY id"))
      state.pairs.emplace_back(row.at(0), row.at(1));
    for (const auto& row : query(db, "SELECT COUNT(*) FROM node"))
      state.node_rows = std::stoll(row.at(0));
  }
  sqlite3_close(db);
  return state;
}

Snapshot snapshot(const Installation& node) {
  Snapshot files;
  for (const auto& dir : {node.program_dir(), node.work_dir()})
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file() && entry.path().filename() != "vellamesh")
        files[entry.path().string()] = test_support::read_file(entry.path());
  return files;
}

std::vector<std::string> changed_files(const Snapshot& before, const Snapshot& after) {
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

std::vector<std::string> changes_since(const Installation& node, const Snapshot& before) {
  return changed_files(before, snapshot(node));
}

void expect_initialised(const NodeState& state, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_TRUE(state.database);
  EXPECT_EQ(state.integrity, "ok");
  EXPECT_EQ(state.tables, kTables);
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
  static const std::regex set_aside(R"((secret|public)_key\.([0-9]+\.)?[0-9]{8}T[0-9]{6}Z)");
  for (const auto& name : state.work_files)
    EXPECT_TRUE(name == "config.json" || name == "secret_key" || name == "public_key" ||
                std::regex_match(name, set_aside))
        << "left in the working directory: " << name;
  EXPECT_EQ(state.program_files, (std::vector<std::string>{"vellamesh", "vellamesh.db"}));
}

void expect_whole_files(const Installation& node, const std::string& where) {
  SCOPED_TRACE(where);
  const NodeState state = read_state(node);
  if (state.secret_key) {
    EXPECT_NO_THROW(rsa_helper::parse_private_key_hex(*state.secret_key)) << "secret_key is not whole";
  }
  if (state.public_key) {
    EXPECT_NO_THROW(rsa_helper::parse_public_key_hex(*state.public_key)) << "public_key is not whole";
  }
  if (state.config) {
    EXPECT_EQ(*state.config, setup::kDefaultConfig) << "config.json is not whole";
  }
}

void run_side_by_side(const std::vector<std::function<void()>>& cases) {
  std::vector<std::thread> threads;
  threads.reserve(cases.size());
  for (const auto& c : cases) threads.emplace_back(c);
  for (auto& t : threads) t.join();
}

std::string error_line(const Outcome& outcome) {
  const auto lines = outcome.err_lines();
  return lines.empty() ? std::string() : lines.back();
}

std::vector<std::string> notes(const Outcome& outcome) {
  std::vector<std::string> lines = outcome.err_lines();
  std::erase_if(lines, [](const std::string& line) {
    return line.rfind("vellamesh: node database ", 0) == 0;
  });
  return lines;
}

}  // namespace vellamesh::fault
