// The network service's load: finger placements and reads from 1, 2, 4
// and 8 threads at once on the node of modest size, through the free calls
// (each operation on connections of its own) and through a node handle
// (its kept connections). items_per_second is the throughput of all
// threads together. vellamesh_sqlite_baseline's place and read_node (and
// their _kept forms, a connection kept per thread), given as many threads,
// run the same statements through the engine alone. BM_Batch_ compares 100
// registrations made singly with the same in one batch.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "vellamesh/node.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/nodes.h"
#include "vellamesh/store/locator.h"
#include "support.h"

using namespace vellamesh;

namespace {

namespace dq = database_query;

// Placements of one run: on item 99 (so that the other benchmarks' items
// keep their sizes), each on a node of its own, since a node holds one
// finger of an item. 8 threads of kPlacements each stay below the
// fixture's 1000 nodes.
constexpr int kPlacements = 96;
std::atomic<std::int64_t> next_node{0};

void use_node(const benchmark::State&) { bench_support::use_node(); }

// Item 99 without fingers, so that every placement of the run places one.
void use_node_for_placements(const benchmark::State&) {
  bench_support::use_node();
  database_connection::update("DELETE FROM finger WHERE dataid = 99");
  database_connection::update("DELETE FROM address WHERE dataid = 99");
  next_node = 0;
}

// The handle on the benchmarks' node, opened once.
const node& handle() {
  static const node opened = node::open(locator::module_path());
  return opened;
}

// 1, 2, 4 and 8 threads on the node, timed by the wall clock.
void reads_from_1_to_8_threads(benchmark::internal::Benchmark* b) {
  b->Setup(use_node)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
}
void placements_from_1_to_8_threads(benchmark::internal::Benchmark* b) {
  b->Setup(use_node_for_placements)
      ->ThreadRange(1, 8)
      ->Iterations(kPlacements)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

// Reads, signs and encrypts outside the write lock, then commits the finger
// and its address row.
void BM_Load_PlaceFinger(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dq::place_finger(1 + next_node++, 99));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Load_PlaceFinger)->Apply(placements_from_1_to_8_threads);

void BM_Load_Handle_PlaceFinger(benchmark::State& state) {
  const node& service = handle();
  for (auto _ : state) benchmark::DoNotOptimize(service.place_finger(1 + next_node++, 99));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Load_Handle_PlaceFinger)->Apply(placements_from_1_to_8_threads);

// One row by key, the nodes taken in turn.
void BM_Load_GetNodeData(benchmark::State& state) {
  std::int64_t nodeid = 1 + 100 * state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(dq::get_node_data(1 + nodeid++ % 1000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Load_GetNodeData)->Apply(reads_from_1_to_8_threads);

void BM_Load_Handle_NodeData(benchmark::State& state) {
  const node& service = handle();
  std::int64_t nodeid = 1 + 100 * state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(service.node_data(1 + nodeid++ % 1000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Load_Handle_NodeData)->Apply(reads_from_1_to_8_threads);

// 100 registrations of new peers as 100 calls, each its own commit, and as
// one batch, one commit for all; items_per_second counts registrations.
constexpr int kBatchSize = 100;

std::string next_port() {
  static std::atomic<long long> port{2'000'000'000LL + 100'000LL * ::getpid()};
  return std::to_string(port++);
}

void register_peers(const node& service, const std::string& key) {
  for (int i = 0; i < kBatchSize; ++i) service.register_peer(key, "10.202.0.1", next_port());
}

void BM_Batch_RegisterSingly(benchmark::State& state) {
  const node& service = handle();
  const std::string key = service.node_data(1)->pubkey;
  for (auto _ : state) register_peers(service, key);
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_Batch_RegisterSingly)->Setup(use_node)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Batch_RegisterInOneBatch(benchmark::State& state) {
  const node& service = handle();
  const std::string key = service.node_data(1)->pubkey;
  for (auto _ : state) service.batch([&](const node& inside) { register_peers(inside, key); });
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_Batch_RegisterInOneBatch)
    ->Setup(use_node)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
