#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace vellamesh::test_support {
namespace {

using steady_clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// How long output may stay open after a child was killed at its deadline
// (by a grandchild that left its group) before the runner stops reading.
constexpr seconds kGrace{5};

// Held while a program is copied and while a child is forked; see
// copy_program.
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

// Descriptors for a child's standard output: [0] is read by the runner
// (-1 when nothing is to be read), [1] becomes the child's descriptor 1
// (-1: none).
void open_output(output_target output, int fds[2]) {
  fds[0] = fds[1] = -1;
  if (output == output_target::closed) return;
  if (output == output_target::full_device) {
    fds[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else if (::pipe2(fds, O_CLOEXEC) == 0 && output == output_target::closed_pipe) {
    close_fd(fds[0]);  // the reader is gone before the child writes
  }
  if (fds[1] < 0) throw std::runtime_error("cannot make the child's standard output");
}

// In the child, before it starts: only async-signal-safe calls. False
// when a step failed, with errno set.
bool set_up_child(const test_support::launch& launch, const char* cwd, int out, int err) {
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
  if (*cwd != '\0' && ::chdir(cwd) != 0) return false;
  if (launch.unprivileged && ::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0))
    return false;
  return true;
}

// What the child wrote to the pipe that closes when it execs: the errno
// of the step that failed, or 0 once it started the program.
int start_error(int report_fd) {
  int err = 0;
  ssize_t got = 0;
  do got = ::read(report_fd, &err, sizeof err);
  while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// The ELF class, byte order and machine of a program file: empty for
// anything that is not ELF, such as a script.
std::string machine_of(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  std::string header(20, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header.size())) ||
      header.compare(0, 4,
                     "\x7f"
                     "ELF") != 0)
    return "";
  return header.substr(4, 2) + header.substr(18, 2);
}

// What to execute for a launch: under emulation a program built for the
// tests' own machine goes through the emulator (this process's own file is
// such a program); host programs and scripts start as they are.
std::vector<std::string> command_line(const test_support::launch& launch) {
  std::vector<std::string> command;
  if (!emulator().empty()) {
    static const std::string own_machine = machine_of("/proc/self/exe");
    if (machine_of(launch.exe) == own_machine) command = emulator();
  }
  command.push_back(launch.exe.string());
  command.insert(command.end(), launch.args.begin(), launch.args.end());
  return command;
}

seconds scaled(seconds timeout) { return timeout * kTimeScale; }

}  // namespace

const std::vector<std::string>& emulator() {
#ifdef VELLAMESH_TEST_EMULATOR
  static const std::vector<std::string> command = {VELLAMESH_TEST_EMULATOR};
#else
  static const std::vector<std::string> command;
#endif
  return command;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> run_outcome::out_lines() const { return lines(out); }
std::vector<std::string> run_outcome::err_lines() const { return lines(err); }

process::process(const test_support::launch& launch) : exe_(launch.exe) {
  int out_pipe[2], err_pipe[2], report_pipe[2];
  open_output(launch.output, out_pipe);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(report_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_text = command_line(launch);
  std::vector<std::string> env_text = environment(launch.env);
  auto argv = c_strings(argv_text);
  auto envp = c_strings(env_text);
  const std::string cwd = launch.cwd.string();

  start_ = mark_ = steady_clock::now();
  deadline_ = start_ + std::chrono::duration_cast<steady_clock::duration>(scaled(launch.deadline));
  std::unique_lock lock(exec_mutex());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (set_up_child(launch, cwd.c_str(), out_pipe[1], err_pipe[1]))
      ::execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    (void)!::write(report_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  lock.unlock();
  ::setpgid(pid_, pid_);  // also here, so that kill() finds the group at once
  close_fd(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(report_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  const int err = start_error(report_pipe[0]);
  ::close(report_pipe[0]);
  if (err != 0) {
    end_now();
    throw std::runtime_error("cannot start " + exe_.string() + ": " + std::strerror(err));
  }
}

process::~process() { end_now(); }

void process::end_now() {
  if (!ended_) {
    kill();
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void process::drain(int timeout_ms) {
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

// Asks the kernel how the child is, without blocking; `options` may add
// WUNTRACED. A child that cannot be waited for (ECHILD: reaped elsewhere)
// has ended with its status lost, so no loop waits for it for ever.
process::run_state process::poll_state(int options) {
  if (ended_) return run_state::ended;
  int wstatus = 0;
  pid_t got = 0;
  do got = ::waitpid(pid_, &wstatus, WNOHANG | options);
  while (got < 0 && errno == EINTR);
  if (got == 0) return run_state::running;
  if (got > 0 && WIFSTOPPED(wstatus)) return run_state::stopped;
  ended_ = true;
  status_lost_ = got < 0;
  wstatus_ = wstatus;
  return run_state::ended;
}

bool process::wait_until(const std::function<bool()>& seen, seconds timeout) {
  const auto deadline =
      steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(scaled(timeout));
  for (;;) {
    if (seen()) return true;
    if (steady_clock::now() >= deadline) return false;
    if (out_fd_ < 0 && err_fd_ < 0 && reap()) return false;
    drain(20);
  }
}

bool process::wait_for_line(std::string_view prefix, seconds timeout) {
  return wait_until(
      [&] {
        for (const auto& line : lines(out_))
          if (line.rfind(prefix, 0) == 0 && out_.find(line + "\n") != std::string::npos)
            return true;
        return false;
      },
      timeout);
}

bool process::wait_for_error(std::string_view part, seconds timeout) {
  return wait_until(
      [&] {
        for (const auto& line : lines(err_))
          if (line.find(part) != std::string::npos && err_.find(line + "\n") != std::string::npos)
            return true;
        return false;
      },
      timeout);
}

bool process::wait_until_stopped(seconds timeout) {
  const auto deadline =
      steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(scaled(timeout));
  while (steady_clock::now() < deadline) {
    const run_state state = poll_state(WUNTRACED);
    if (state != run_state::running) return state == run_state::stopped;
    drain(10);
  }
  return false;
}

bool process::running() {
  drain(0);
  return !reap();
}

// A group that has ended may have given its number to another.
void process::resume() {
  if (!ended_) ::kill(-pid_, SIGCONT);
}

void process::kill() {
  if (ended_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(-pid_, SIGCONT);
  ::kill(pid_, SIGKILL);  // should the child not lead its group yet
}

seconds process::since_mark() const { return steady_clock::now() - mark_; }
void process::mark() { mark_ = steady_clock::now(); }

void process::kill_at_deadline(run_outcome& outcome) {
  outcome.timed_out = true;
  kill();
  ADD_FAILURE() << exe_ << " was still running at its deadline and was killed";
}

run_outcome process::wait() {
  run_outcome outcome;
  // The output ends when the process ends, or earlier when it closed it.
  while (out_fd_ >= 0 || err_fd_ >= 0 || !reap()) {
    const auto now = steady_clock::now();
    if (!outcome.timed_out && now >= deadline_) kill_at_deadline(outcome);
    if (outcome.timed_out && now >= deadline_ + kGrace) {
      close_fd(out_fd_);
      close_fd(err_fd_);
    }
    // Quick turns once only the exit is awaited: it follows the output's end.
    drain(out_fd_ >= 0 || err_fd_ >= 0 ? 50 : 1);
  }
  outcome.elapsed = since_mark();
  if (status_lost_) {
    ADD_FAILURE() << "the exit status of " << exe_ << " was lost";
  } else if (WIFEXITED(wstatus_)) {
    outcome.status = WEXITSTATUS(wstatus_);
  } else if (WIFSIGNALED(wstatus_)) {
    outcome.signal = WTERMSIG(wstatus_);
    outcome.core_dumped = WCOREDUMP(wstatus_);
  }
  outcome.out = out_;
  outcome.err = err_;
  return outcome;
}

run_outcome run(const test_support::launch& launch) { return process(launch).wait(); }

void copy_program(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::lock_guard lock(exec_mutex());
  std::filesystem::copy_file(from, to);
}

}  // namespace vellamesh::test_support
