// vellamesh_bench: the costs of the node's operations.
//
//   vellamesh_bench [--installation=DIR] [--scale_fixture=DIR] [benchmark flags]
//
// --installation runs the per-operation benchmarks on an installation made
// by vellamesh_fixture (otherwise a temporary one is built); --scale_fixture
// adds the BM_Scale_* benchmarks, on a fixture made by vellamesh_fixture
// --scale (or --fingers=N). With VELLAMESH_BENCH_ENGINE_LOCKS=engine in the
// environment the engine keeps its own locks rather than the adaptive ones,
// so that bench/compare can measure what they bring.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/engine_settings.h"
#include "support.h"

using namespace vellamesh;

int main(int argc, char** argv) {
  // The engine runs as the tool's main() sets it up, or on its own locks.
  const char* locks = std::getenv("VELLAMESH_BENCH_ENGINE_LOCKS");
  engine_settings::settings engine;
  engine.adaptive_locks = locks == nullptr || std::string_view(locks) != "engine";
  engine_settings::prepare_for_threads(engine);
  std::vector<char*> rest;
  bool scale = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--installation=")) {
      bench_support::set_node_dir(std::string(arg.substr(15)));
    } else if (arg.starts_with("--scale_fixture=")) {
      bench_support::set_scale_dir(std::string(arg.substr(16)));
      scale = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  if (scale) bench_support::register_scale_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
