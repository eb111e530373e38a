// Child processes with their output captured and a deadline: the built
// tool in a temporary installation, a script, or a helper program.
//
// Each child is the only member of a process group of its own, so signals
// meant for the group that runs the tests (a terminal's, or the kernel's
// for a group left without a parent) never reach a child the test has
// stopped, and a child killed at its deadline takes what it started along.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellamesh::test_support {

using seconds = std::chrono::duration<double>;

#ifndef VELLAMESH_TEST_TIME_SCALE
#define VELLAMESH_TEST_TIME_SCALE 1
#endif
// Under emulation (the tests of a cross build) every deadline of a launch
// and every timeout given to a process is this many times longer.
inline constexpr double kTimeScale = VELLAMESH_TEST_TIME_SCALE;

// A child still running this long after its start is killed, and the test
// fails saying so.
inline constexpr seconds kProcessDeadline{90};

// The command that runs a program of the tests' own machine, with its
// arguments: empty for a native build; a cross build's emulator otherwise.
// A launch puts it before such programs by itself; a script that starts one
// must be told.
const std::vector<std::string>& emulator();

// Splits text into lines, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// What a child's standard output is.
enum class output_target {
  pipe,         // a pipe the runner reads
  closed_pipe,  // a pipe whose reader has gone (as `| head -1` once it quit)
  full_device,  // /dev/full: every write fails with ENOSPC
  closed,       // no descriptor 1 at all
};

struct launch {
  std::filesystem::path exe;
  std::vector<std::string> args;
  std::filesystem::path cwd;     // empty: this process's working directory
  std::vector<std::string> env;  // "NAME=value", added to this process's environment
  bool unprivileged = false;     // as user "nobody" when the tests run as root
  std::optional<mode_t> umask;   // the child's umask, when not this process's
  output_target output = output_target::pipe;
  bool core_dumps = false;  // the child starts with core dumps allowed and SIGQUIT dumping
  seconds deadline = kProcessDeadline;  // from the start
};

struct run_outcome {
  int status = -1;  // exit status as the shell reads it (0..255), or -1 after a signal
  int signal = 0;
  bool core_dumped = false;  // the signal made the kernel write a core dump
  bool timed_out = false;    // killed at its deadline
  std::string out;
  std::string err;
  seconds elapsed{0};  // since the start, or since process::mark()
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
};

// One child process; killed, and waited for, when it goes before it ended.
class process {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit process(const test_support::launch& launch);
  process(const process&) = delete;
  process& operator=(const process&) = delete;
  ~process();

  // Waits until a line starting with `prefix` has been printed; false when
  // the process ended or the time ran out first.
  bool wait_for_line(std::string_view prefix, seconds timeout);
  // The same for a line of standard error that contains `part`.
  bool wait_for_error(std::string_view part, seconds timeout);
  // Waits until the process stopped itself (SIGSTOP); false otherwise.
  bool wait_until_stopped(seconds timeout);
  // True while the process has not ended, polled without blocking.
  bool running();
  void resume();
  void kill();
  // Collects the process's output and status once it ended, killing it at
  // its deadline.
  run_outcome wait();
  // Time since the start, or since mark() was last called.
  seconds since_mark() const;
  void mark();
  pid_t pid() const { return pid_; }

 private:
  enum class run_state { running, stopped, ended };
  run_state poll_state(int options);
  void drain(int timeout_ms);
  bool wait_until(const std::function<bool()>& seen, seconds timeout);
  bool reap() { return poll_state(0) == run_state::ended; }
  void kill_at_deadline(run_outcome& outcome);
  // Kills the process, unless it ended, and waits for it; closes its output.
  void end_now();

  std::filesystem::path exe_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  bool ended_ = false;
  bool status_lost_ = false;  // reaped by someone else
  int wstatus_ = 0;
  std::chrono::steady_clock::time_point start_, mark_, deadline_;
};

// Runs the program to its end (or its deadline).
run_outcome run(const test_support::launch& launch);

// Copies a program, or a library a child is to load, to `to`. No child is
// started meanwhile: one would inherit the copy's descriptor open for
// writing, and executing the copy would then fail (ETXTBSY).
void copy_program(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vellamesh::test_support
