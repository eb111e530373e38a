// vellamesh-key: the node's identity from the command line, built on the
// library: a key file's fingerprint, a backup of the node and a node put
// back from it or from a private key, the pairs set aside, and a check of a
// node folder.
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/resource.h>

#include "vellamesh/common/console.h"
#include "vellamesh/common/note.h"
#include "key_tool/backup_command.h"
#include "key_tool/backup_restore.h"
#include "key_tool/check.h"
#include "key_tool/fingerprint_command.h"
#include "key_tool/pairs_command.h"
#include "key_tool/restore.h"
#include "store/engine_settings.h"
#include "store/backup.h"

namespace vellamesh::key_tool {
namespace {

using arguments = std::vector<std::string>;

constexpr int kStatusProblem = 1;
constexpr int kStatusUsage = 2;

constexpr const char* kUsage =
    "usage: vellamesh-key fingerprint FILE | vellamesh-key backup NODE_DIR DEST_FILE | "
    "vellamesh-key restore NODE_DIR BACKUP_OR_SECRET_KEY_FILE | vellamesh-key pairs NODE_DIR | "
    "vellamesh-key check NODE_DIR";

// What --help adds to the usage: the node's own tool has no such option.
constexpr const char* kToolNote =
    "vellamesh itself takes no --help: it ignores arguments it does not know, "
    "names them on standard error and initialises the node (man vellamesh)";

// As in the tool: a private key is held in memory, so no core dump and no
// reading of this process's memory by others of its user; a reader that
// went away must not end a restore part-way.
void prepare_process() {
  // The engine as the tool sets it up.
  engine_settings::prepare_for_threads();
  std::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

int run(const arguments& args) {
  const std::string command = args.empty() ? "" : args[0];
  if ((command == "--help" || command == "-h") && args.size() == 1) {
    console::print(kUsage);
    console::print(kToolNote);
    return 0;
  }
  if (command == "fingerprint" && args.size() == 2) {
    console::print(fingerprint_command::of_key_file(args[1]));
    return 0;
  }
  if (command == "backup" && args.size() == 3) {
    backup_command::run(args[1], args[2]);
    return 0;
  }
  if (command == "restore" && args.size() == 3) {
    // Told apart by their contents: a backup is a database file, a secret
    // key is key text.
    if (backup::is_database_file(args[2])) backup_restore::run(args[1], args[2]);
    else restore::run(args[1], args[2]);
    return 0;
  }
  if (command == "pairs" && args.size() == 2)
    return pairs_command::run(args[1]) ? 0 : kStatusProblem;
  if (command == "check" && args.size() == 2) {
    const auto problems = check::problems(args[1]);
    for (const std::string& problem : problems) note::print(problem);
    return problems.empty() ? 0 : kStatusProblem;
  }
  note::print(std::string("error: ") + kUsage);
  return kStatusUsage;
}

}  // namespace

// The tool's run, from its command line to its exit status.
int run_tool(int argc, char** argv) {
  prepare_process();
  try {
    const int status = run(arguments(argv + 1, argv + argc));
    if (console::report_output_failure()) return kStatusProblem;
    return status;
  } catch (const std::exception& e) {
    std::cout.flush();
    note::print(std::string("error: ") + e.what());
    return kStatusProblem;
  }
}

}  // namespace vellamesh::key_tool

int main(int argc, char** argv) { return vellamesh::key_tool::run_tool(argc, argv); }
