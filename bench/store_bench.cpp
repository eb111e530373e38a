// Costs of the node's data-access operations on a node of modest size
// (1000 nodes, 100 owned items, 10 000 fingers and address rows), each with
// its own connection as in a real run. The floor they are compared with is
// vellamesh_sqlite_baseline: the same statements from a minimal C program.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/data.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/nodes.h"
#include "vellamesh/store/database_query/reports.h"
#include "support.h"

using namespace vellamesh;

namespace {

namespace dq = database_query;

// A read: one row by key.
void BM_GetNodeData(benchmark::State& state) {
  bench_support::use_node();
  for (auto _ : state) benchmark::DoNotOptimize(dq::get_node_data(1));
}
BENCHMARK(BM_GetNodeData)->Unit(benchmark::kMicrosecond);

// A write: the look-up by ip, port and key, then the insert of a node that
// is new each time (and whose two console lines are written).
void BM_InsertNode(benchmark::State& state) {
  bench_support::use_node();
  const bench_support::quiet_console quiet;
  const std::string key = dq::get_node_data(1)->pubkey;
  // Ports no other run on this installation uses.
  static long long next_port = 1'000'000'000LL + 100'000LL * ::getpid();
  for (auto _ : state) dq::insert_node("10.201.0.1", std::to_string(next_port++), key);
}
BENCHMARK(BM_InsertNode)->Unit(benchmark::kMicrosecond);

// A write: one committed update.
void BM_UpdateNodeQuality(benchmark::State& state) {
  bench_support::use_node();
  for (auto _ : state) dq::update_node_quality(1, true);
}
BENCHMARK(BM_UpdateNodeQuality)->Unit(benchmark::kMicrosecond);

// The widest road: a finger row, four look-ups, the key pair loaded and
// parsed, one 4096-bit signature, AES-CTR and the address row. The
// placements go to the last item, so that the report of item 2's fingers
// below keeps its size however long this runs.
void BM_InsertFinger(benchmark::State& state) {
  bench_support::use_node();
  const bench_support::quiet_console quiet;
  for (auto _ : state) dq::insert_finger(1, 100);
}
BENCHMARK(BM_InsertFinger)->Unit(benchmark::kMicrosecond);

// The two size walks over ./data/ (100 own files, 400 stored ones).
void BM_GetOwnedFilesSize(benchmark::State& state) {
  bench_support::use_node();
  for (auto _ : state) benchmark::DoNotOptimize(dq::get_owned_files_size());
}
BENCHMARK(BM_GetOwnedFilesSize)->Unit(benchmark::kMicrosecond);

void BM_GetSharedFilesSize(benchmark::State& state) {
  bench_support::use_node();
  for (auto _ : state) benchmark::DoNotOptimize(dq::get_shared_files_size());
}
BENCHMARK(BM_GetSharedFilesSize)->Unit(benchmark::kMicrosecond);

// The three reports, written to /dev/null.
void BM_FlushOwnedData(benchmark::State& state) {
  bench_support::use_node();
  const bench_support::quiet_console quiet;
  for (auto _ : state) dq::flush_owned_data();
}
BENCHMARK(BM_FlushOwnedData)->Unit(benchmark::kMillisecond);

void BM_FlushSharedData(benchmark::State& state) {
  bench_support::use_node();
  const bench_support::quiet_console quiet;
  for (auto _ : state) dq::flush_shared_data();
}
BENCHMARK(BM_FlushSharedData)->Unit(benchmark::kMicrosecond);

// Item 2 has about 90 fingers.
void BM_FlushFingers(benchmark::State& state) {
  bench_support::use_node();
  const bench_support::quiet_console quiet;
  for (auto _ : state) dq::flush_fingers("item-0000002");
}
BENCHMARK(BM_FlushFingers)->Unit(benchmark::kMicrosecond);

}  // namespace
