// The other program of the load test: a process that registers nodes,
// counts connection attempts and stores shared items in the node's
// database while the test's threads place fingers and read.
//
//   load_worker PROGRAM_DIR NAME MAX_OPS
//
// Prints "started" once its first operation is done, then works until the
// file "stop" appears in PROGRAM_DIR or MAX_OPS operations are done, and
// ends with one line:
//   done ops=N failures=F slowest_us=S [error=<first failure>]
// The library's own console lines go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "vellamesh/store/database_query/data.h"
#include "vellamesh/store/database_query/nodes.h"
#include "vellamesh/store/locator.h"

using namespace vellamesh;

namespace {

namespace dq = database_query;
using steady_clock = std::chrono::steady_clock;

struct tally {
  long ops = 0;
  long failures = 0;
  long long slowest_us = 0;
  std::string first_error;

  void run(const std::function<void()>& op) {
    const auto start = steady_clock::now();
    try {
      op();
    } catch (const std::exception& e) {
      if (failures++ == 0) first_error = e.what();
    }
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start).count();
    if (us > slowest_us) slowest_us = us;
    ++ops;
  }
};

// The library prints on standard output; the report keeps a descriptor of
// its own.
FILE* report_stream() {
  const int report = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  return ::fdopen(report, "w");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: load_worker PROGRAM_DIR NAME MAX_OPS\n");
    return 2;
  }
  FILE* report = report_stream();
  const std::filesystem::path folder = argv[1];
  const std::string name = argv[2];
  const long max_ops = std::atol(argv[3]);
  locator::set_program_directory(folder);

  tally counts;
  for (long i = 0; counts.ops < max_ops && !std::filesystem::exists(folder / "stop"); ++i) {
    const std::string n = std::to_string(i);
    counts.run([&] { dq::insert_node("10.9." + n, "17001", name + "-key-" + n); });
    counts.run([&] { dq::update_node_quality(1 + i % 20, i % 3 != 0); });
    counts.run([&] { dq::insert_data_shared(name + "-item-" + n, "file-" + n, name + "-owner"); });
    if (i == 0) {
      std::fprintf(report, "started\n");
      std::fflush(report);
    }
  }
  std::fprintf(report, "done ops=%ld failures=%ld slowest_us=%lld%s%s\n", counts.ops,
               counts.failures, counts.slowest_us,
               counts.first_error.empty() ? "" : " error=", counts.first_error.c_str());
  std::fclose(report);
  return 0;
}
