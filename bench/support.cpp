#include "support.h"

#include <stdlib.h>
#include <sys/resource.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "fixture/fixture.h"

using namespace vellamesh;

namespace vellamesh::bench_support {
namespace {

namespace fs = std::filesystem;

// A temporary installation, removed when the program ends.
class temporary_node {
 public:
  temporary_node() {
    std::string pattern = (fs::temp_directory_path() / "vellamesh-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    bench_fixture::build(dir_, bench_fixture::bench_sizes(), std::cerr);
  }
  temporary_node(const temporary_node&) = delete;
  temporary_node& operator=(const temporary_node&) = delete;
  ~temporary_node() {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

std::optional<fs::path>& given_node() {
  static std::optional<fs::path> dir;
  return dir;
}

std::optional<fs::path>& given_scale() {
  static std::optional<fs::path> dir;
  return dir;
}

}  // namespace

void set_node_dir(const fs::path& dir) { given_node() = fs::absolute(dir); }
void set_scale_dir(const fs::path& dir) { given_scale() = fs::absolute(dir); }

void use_node() {
  if (given_node()) {
    bench_fixture::use(*given_node());
    return;
  }
  static temporary_node node;
  bench_fixture::use(node.dir());
}

void use_scale() {
  if (!given_scale()) throw std::logic_error("no scale fixture was given");
  bench_fixture::use(*given_scale());
}

double peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

}  // namespace vellamesh::bench_support
