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
using Clock = std::chrono::steady_clock;
using test_support::Process;
using test_support::Seconds;

constexpr int kThreads = 8;
constexpr int kRounds = 40;  // each a placement, four reads and a count
constexpr int kPeers = 20;
constexpr int kItems = 10;
constexpr int kWorkers = 2;

struct Tally {
  long ops = 0;
  long failures = 0;
  Seconds slowest{0};
  std::string slowest_op;
  std::string first_error;

  void run(const char* what, const std::function<void()>& op) {
    const auto start = Clock::now();
    try {
      op();
    } catch (const common::Error& e) {
      if (failures++ == 0) first_error = e.what();
    }
    if (const Seconds took = Clock::now() - start; took > slowest) {
      slowest = took;
      slowest_op = what;
    }
    ++ops;
  }
  void add(const Tally& other) {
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
Tally serve(int thread, std::atomic<long>& placed) {
  Tally tally;
  for (int round = 0; round < kRounds; ++round) {
    const auto [nodeid, dataid] = placement(thread, round);
    std::int64_t finger = 0;
    tally.run("place_finger", [&] {
      finger = dq::place_finger(nodeid, dataid);
      ++placed;
    });
    tally.run("get_number_of_fingers", [&] { dq::get_number_of_fingers(dataid); });
    tally.run("get_all_fingers", [&] { dq::get_all_fingers(dataid); });
    tally.run("get_node_data", [&] { dq::get_node_data(nodeid); });
    tally.run("get_finger_id", [&] { dq::get_finger_id(nodeid, dataid); });
    if (finger)
      tally.run("update_finger_quality",
                [&] { dq::update_finger_quality(finger, round % 2 == 0); });
  }
  return tally;
}

// The node's own pair, its peers and its owned items.
void fill(const test_support::TempNode& node) {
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
Tally worker_tally(const test_support::Outcome& outcome) {
  Tally tally;
  for (const auto& line : outcome.out_lines()) {
    long long slowest_us = 0;
    if (std::sscanf(line.c_str(), "done ops=%ld failures=%ld slowest_us=%lld", &tally.ops,
                    &tally.failures, &slowest_us) != 3)
      continue;
    tally.slowest = std::chrono::microseconds(slowest_us);
    if (const auto at = line.find(" error="); at != std::string::npos)
      tally.first_error = line.substr(at + 7);
    return tally;
  }
  tally.failures = 1;
  tally.first_error = "no closing line: " + outcome.out + outcome.err;
  return tally;
}

TEST(LoadTest, ThreadsAndProcessesShareTheDatabaseWithoutFailing) {
  test_support::TempNode node;
  fill(node);
  const auto start = Clock::now();

  std::vector<std::unique_ptr<Process>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    test_support::Launch launch;
    launch.exe = VELLAMESH_LOAD_WORKER;
    launch.args = {node.program_dir().string(), "w" + std::to_string(w), "30000"};
    workers.push_back(std::make_unique<Process>(launch));
  }
  // The threads start once every worker is at work.
  for (auto& worker : workers) ASSERT_TRUE(worker->wait_for_line("started", Seconds(60)));

  std::atomic<long> placed = 0;
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &tallies, &placed] { tallies[std::size_t(t)] = serve(t, placed); });
  for (auto& thread : threads) thread.join();
  Tally service;
  for (const auto& tally : tallies) service.add(tally);

  test_support::write_file(node.program_dir() / "stop", "");
  Tally others;
  for (auto& worker : workers) {
    const auto outcome = worker->wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    others.add(worker_tally(outcome));
  }
  const Seconds elapsed = Clock::now() - start;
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
