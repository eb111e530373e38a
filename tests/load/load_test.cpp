// The node's database under the load of its network service: threads of
// this process place fingers and read while other processes register
// nodes, count connection attempts and store shared items. No operation
// may fail or take long, and every placed finger has its address row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/database_query.h"
#include "support/files.h"
#include "support/rows.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
using steady_clock = std::chrono::steady_clock;
using test_support::process;
using test_support::seconds;

constexpr int kThreads = 8;
constexpr int kRounds = 40;  // each a placement, four reads and a count
constexpr int kPeers = 20;
constexpr int kItems = 10;
constexpr int kWorkers = 2;

struct tally {
  long ops = 0;
  long failures = 0;
  seconds slowest{0};
  std::string slowest_op;
  std::string first_error;

  void run(const char* what, const std::function<void()>& op) {
    const auto start = steady_clock::now();
    try {
      op();
    } catch (const common::Error& e) {
      if (failures++ == 0) first_error = e.what();
    }
    if (const seconds took = steady_clock::now() - start; took > slowest) {
      slowest = took;
      slowest_op = what;
    }
    ++ops;
  }
  void add(const tally& other) {
    ops += other.ops;
    failures += other.failures;
    if (other.slowest > slowest) {
      slowest = other.slowest;
      slowest_op = other.slowest_op;
    }
    if (first_error.empty()) first_error = other.first_error;
  }
};

// The (node, item) of a thread's placement in a round; threads share pairs.
std::pair<std::int64_t, std::int64_t> placement(int thread, int round) {
  return {1 + (thread * kRounds + round) % kPeers, 1 + (thread + round) % kItems};
}

// One thread of the service: placements and reads on the node's peers.
tally serve(int thread, std::atomic<long>& placed) {
  tally counts;
  for (int round = 0; round < kRounds; ++round) {
    const auto [nodeid, dataid] = placement(thread, round);
    std::int64_t finger = 0;
    counts.run("place_finger", [&] {
      finger = dq::place_finger(nodeid, dataid);
      ++placed;
    });
    counts.run("get_number_of_fingers", [&] { dq::get_number_of_fingers(dataid); });
    counts.run("get_all_fingers", [&] { dq::get_all_fingers(dataid); });
    counts.run("get_node_data", [&] { dq::get_node_data(nodeid); });
    counts.run("get_finger_id", [&] { dq::get_finger_id(nodeid, dataid); });
    if (finger)
      counts.run("update_finger_quality",
                 [&] { dq::update_finger_quality(finger, round % 2 == 0); });
  }
  return counts;
}

// The node's own pair, its peers and its owned items.
void fill(const test_support::temp_node& node) {
  node.create_database();
  test_support::capture_stdout(
      [] { dq::set_rsa(test_keys::rsa2048().private_key, test_keys::rsa2048().public_key); });
  const std::string key = rsa_helper::public_key_hex(test_keys::other2048().public_key);
  for (int i = 1; i <= kPeers; ++i)
    db::insert("INSERT INTO node (ip, port, pubkey) VALUES (?, '17001', ?)",
               {"10.0.0." + std::to_string(i), key});
  for (int i = 1; i <= kItems; ++i)
    db::insert(
        "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES (?, 'f', "
        "'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f', "
        "'f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff', 'owner')",
        {"item" + std::to_string(i)});
}

// A worker's closing line: "done ops=N failures=F slowest_us=S [error=...]".
tally worker_tally(const test_support::run_outcome& outcome) {
  tally counts;
  for (const auto& line : outcome.out_lines()) {
    long long slowest_us = 0;
    if (std::sscanf(line.c_str(), "done ops=%ld failures=%ld slowest_us=%lld", &counts.ops,
                    &counts.failures, &slowest_us) != 3)
      continue;
    counts.slowest = std::chrono::microseconds(slowest_us);
    if (const auto at = line.find(" error="); at != std::string::npos)
      counts.first_error = line.substr(at + 7);
    return counts;
  }
  counts.failures = 1;
  counts.first_error = "no closing line: " + outcome.out + outcome.err;
  return counts;
}

TEST(LoadTest, ThreadsAndProcessesShareTheDatabaseWithoutFailing) {
  test_support::temp_node node;
  fill(node);
  const auto start = steady_clock::now();

  std::vector<std::unique_ptr<process>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    test_support::launch launch;
    launch.exe = VELLAMESH_LOAD_WORKER;
    launch.args = {node.program_dir().string(), "w" + std::to_string(w), "30000"};
    workers.push_back(std::make_unique<process>(launch));
  }
  // The threads start once every worker is at work.
  for (auto& worker : workers) ASSERT_TRUE(worker->wait_for_line("started", seconds(60)));

  std::atomic<long> placed = 0;
  std::vector<tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &tallies, &placed] { tallies[std::size_t(t)] = serve(t, placed); });
  for (auto& thread : threads) thread.join();
  tally service;
  for (const auto& one : tallies) service.add(one);

  test_support::write_file(node.program_dir() / "stop", "");
  tally others;
  for (auto& worker : workers) {
    const auto outcome = worker->wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    others.add(worker_tally(outcome));
  }
  const seconds elapsed = steady_clock::now() - start;
  // The slowest operation is reported, not bounded: how long one waits
  // depends on the machine's load. A wait past the engine's bound fails the
  // operation, and failures are what this test counts; the speed under
  // load is bench/compare --load's to measure.
  std::printf(
      "load: %ld service ops (%ld failed), %ld other ops (%ld failed) in %.2f s; slowest "
      "%.3f s (%s), others' slowest %.3f s%s%s\n",
      service.ops, service.failures, others.ops, others.failures, elapsed.count(),
      service.slowest.count(), service.slowest_op.c_str(), others.slowest.count(),
      service.failures + others.failures == 0 ? "" : "; first failures: ",
      service.failures + others.failures == 0
          ? ""
          : (service.first_error + " / " + others.first_error).c_str());

  EXPECT_EQ(service.failures, 0) << service.first_error;
  EXPECT_EQ(others.failures, 0) << others.first_error;
  EXPECT_EQ(placed.load(), kThreads * kRounds);
  // A node holds one finger of an item however many threads place it.
  std::set<std::pair<std::int64_t, std::int64_t>> pairs;
  for (int t = 0; t < kThreads; ++t)
    for (int round = 0; round < kRounds; ++round) pairs.insert(placement(t, round));
  EXPECT_EQ(test_support::row_count("finger"), static_cast<std::int64_t>(pairs.size()));
  EXPECT_EQ(test_support::row_count("address"), static_cast<std::int64_t>(pairs.size()));
  EXPECT_EQ(db::query_one("PRAGMA integrity_check"), common::Value(std::string("ok")));
  EXPECT_GT(others.ops, 0);
}

}  // namespace
