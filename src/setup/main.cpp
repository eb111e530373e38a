#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "setup/node_dir_variable.h"
#include "setup/setup.h"
#include "store/engine_settings.h"

namespace {

// Standard input, output and error that are closed would be taken by the
// next files opened, and console lines would land in them (a key file, the
// database); /dev/null holds their places. Output that was closed counts as
// output that could not be written.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) continue;
    if (fd == 1) vellamesh::console::record_output_failure(EBADF);
  }
}

// Settings for the whole process, made before anything else runs. They
// belong here, not in the library, whose callers set up their own process
// (and may have configured the engine themselves).
void prepare_process() {
  hold_standard_descriptors();
  // The engine as the node's programs set it up.
  vellamesh::engine_settings::prepare_for_threads();
  // A reader that went away (`| head -1`) must not end the run part-way;
  // the failed write is remembered and reported at the end instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file size limit (ulimit -f) a write fails with EFBIG, which the
  // run reports in its error line, instead of ending it without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // The process holds a private key in memory. Not dumpable, it writes no
  // core dump, not even to a program that collects dumps (which the core
  // size limit alone does not stop), and other processes of its user can
  // neither trace it nor read its memory. Set before any key is made or
  // loaded.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

// A fatal condition of the system: its console line, a note that names the
// database, and its status.
int report_fatal(const vellamesh::common::FatalCondition& condition) {
  vellamesh::console::print(condition.line());
  vellamesh::note::print(vellamesh::common::fatal_note(condition));
  // The status tells a failure already; the operator learns why the line
  // is missing.
  vellamesh::console::report_output_failure();
  return condition.status();
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // The node folder is settled before the run says anything, so a
    // variable naming no folder is its one error line.
    if (const auto folder = vellamesh::node_dir_variable::folder())
      args = vellamesh::node_dir_variable::enter(*folder, args);
    const int status = vellamesh::setup::run(args);
    // The run finished its work; lines that could not be written fail it.
    if (vellamesh::console::report_output_failure()) return 1;
    return status;
  } catch (const vellamesh::common::FatalCondition& condition) {
    return report_fatal(condition);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "vellamesh: error: " << e.what() << std::endl;
    return 1;
  }
}
