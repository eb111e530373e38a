// The network service's load: finger placements and reads from 1, 2, 4
// and 8 threads at once on the node of modest size, each operation on its
// own connection. items_per_second is the throughput of all threads
// together. vellamesh_sqlite_baseline's place and read_node, given as many
// threads, run the same statements through the engine alone.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/nodes.h"
#include "support.h"

using namespace vellamesh;

namespace {

namespace dq = database_query;

void use_node(const benchmark::State&) { bench_support::use_node(); }

// 1, 2, 4 and 8 threads on the node, timed by the wall clock.
void from_1_to_8_threads(benchmark::internal::Benchmark* b) {
  b->Setup(use_node)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// Reads, signs and encrypts outside the write lock, then commits the finger
// and its address row. Each thread places on a peer of its own, all on item
// 99, so that the other benchmarks' items keep their sizes.
void BM_Load_PlaceFinger(benchmark::State& state) {
  const std::int64_t nodeid = 2 + state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(dq::place_finger(nodeid, 99));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Load_PlaceFinger)->Apply(from_1_to_8_threads);

// One row by key, the nodes taken in turn.
void BM_Load_GetNodeData(benchmark::State& state) {
  std::int64_t nodeid = 1 + 100 * state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(dq::get_node_data(1 + nodeid++ % 1000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Load_GetNodeData)->Apply(from_1_to_8_threads);

}  // namespace
