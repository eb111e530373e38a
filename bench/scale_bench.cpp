// Every look-up, count and report on a large node: the scale fixture of
// vellamesh_fixture --scale (100 000 nodes, 10 000 owned items, 1 000 000
// fingers and address rows, 100 000 of the fingers on item 1), or one of
// its proportions (--fingers=N). Registered only with --scale_fixture=DIR.
//
// "Typical" is item 2 (about 90 fingers), "Big" is item 1 (a tenth of all
// fingers). Row ids are taken from the middle of their tables.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vellamesh/common/value.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/data.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/keys.h"
#include "vellamesh/store/database_query/nodes.h"
#include "vellamesh/store/database_query/reports.h"
#include "fixture/fixture.h"
#include "support.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;

constexpr std::int64_t kBigItem = 1;
constexpr std::int64_t kTypicalItem = 2;

// Values the benchmarks look for, read from the fixture before any timing.
struct target_values {
  std::int64_t node = 0;  // a node in the middle of the table
  std::string node_ip, node_port, node_key;
  std::int64_t finger = 0;             // a finger in the middle of the table
  std::int64_t typical_item_node = 0;  // the node of one of item 2's fingers
  std::int64_t big_item_node = 0;      // the node of one of item 1's fingers
  std::string publisher;               // a publisher key with a folder number
  std::string own_key;
};

std::int64_t integer(const std::optional<common::Value>& v) {
  return v ? common::as_integer(*v, "fixture value") : 0;
}
std::string text(const std::optional<common::Value>& v) {
  return v ? common::as_text(*v, "fixture value") : std::string();
}

const target_values& targets() {
  static const target_values t = [] {
    target_values out;
    out.node = (integer(db::query_one("SELECT MAX(id) FROM node")) + 1) / 2;
    const auto node = dq::get_node_data(out.node);
    if (node) {
      out.node_ip = node->ip;
      out.node_port = node->port;
      out.node_key = node->pubkey;
    }
    out.finger = (integer(db::query_one("SELECT MAX(id) FROM finger")) + 1) / 2;
    out.typical_item_node = integer(db::query_one(
        "SELECT nodeid FROM finger WHERE dataid = ? ORDER BY id DESC LIMIT 1", {kTypicalItem}));
    out.big_item_node = integer(db::query_one(
        "SELECT nodeid FROM finger WHERE dataid = ? ORDER BY id DESC LIMIT 1", {kBigItem}));
    const auto folders = integer(db::query_one("SELECT MAX(folderid) FROM folder"));
    out.publisher =
        text(db::query_one("SELECT pubkey FROM folder WHERE folderid = ?", {(folders + 1) / 2}));
    out.own_key = dq::get_rsa_hex_keys().pubkey.value_or("");
    return out;
  }();
  return t;
}

using bench_body = std::function<void()>;

struct bench_case {
  std::string name;
  bench_body body;
  bool prints = false;
};

std::vector<bench_case> cases() {
  const std::string typical = bench_fixture::item_name(kTypicalItem);
  const std::string big = bench_fixture::item_name(kBigItem);
  std::vector<bench_case> c;
  auto add = [&c](std::string name, bench_body body, bool prints = false) {
    c.push_back({"BM_Scale_" + std::move(name), std::move(body), prints});
  };
  // Node registry.
  add("GetRandomNodeId/validated", [] { benchmark::DoNotOptimize(dq::get_random_node_id(true)); });
  add("GetRandomNodeId/all", [] { benchmark::DoNotOptimize(dq::get_random_node_id(false)); });
  add("GetNodeData", [] { benchmark::DoNotOptimize(dq::get_node_data(targets().node)); });
  add("NodeExists", [] {
    const target_values& t = targets();
    benchmark::DoNotOptimize(dq::node_exists(t.node_ip, t.node_port, t.node_key));
  });
  add("GetNodeId", [] {
    const target_values& t = targets();
    benchmark::DoNotOptimize(dq::get_nodeid(t.node_ip, t.node_port, t.node_key));
  });
  add("GetNodeId/missing", [] {
    const target_values& t = targets();
    benchmark::DoNotOptimize(dq::get_nodeid(t.node_ip, "1", t.node_key));
  });
  // Data catalogue and folders.
  add("GetLinkDataByNameAndRsapub", [typical] {
    benchmark::DoNotOptimize(dq::get_link_data_by_name_and_rsapub(typical, targets().own_key));
  });
  add("GetLinkDataByName",
      [typical] { benchmark::DoNotOptimize(dq::get_link_data_by_name(typical)); });
  add("GetLinkDataIdByName",
      [typical] { benchmark::DoNotOptimize(dq::get_link_dataid_by_name(typical)); });
  add("GetLinkDataByDataId",
      [] { benchmark::DoNotOptimize(dq::get_link_data_by_dataid(kTypicalItem)); });
  add("GetRandomLocalDataId", [] { benchmark::DoNotOptimize(dq::get_random_local_data_id()); });
  add("GetWantedFingers", [] { benchmark::DoNotOptimize(dq::get_wanted_fingers(kTypicalItem)); });
  add("GetOriginalFilenameFromData", [typical] {
    benchmark::DoNotOptimize(dq::get_originalfilename_from_data(typical, targets().own_key));
  });
  add("GetFolder", [] { benchmark::DoNotOptimize(dq::get_folder(targets().publisher)); });
  add("GetFolder/own", [] { benchmark::DoNotOptimize(dq::get_folder(targets().own_key)); });
  add("GetOwnedFilesSize", [] { benchmark::DoNotOptimize(dq::get_owned_files_size()); });
  add("GetSharedFilesSize", [] { benchmark::DoNotOptimize(dq::get_shared_files_size()); });
  // Fingers and address records.
  add("GetNodeFromFinger",
      [] { benchmark::DoNotOptimize(dq::get_node_from_finger(targets().finger)); });
  add("GetFingersNodeId",
      [] { benchmark::DoNotOptimize(dq::get_fingers_node_id(targets().finger)); });
  add("GetNumberOfFingers/typical",
      [] { benchmark::DoNotOptimize(dq::get_number_of_fingers(kTypicalItem)); });
  add("GetNumberOfFingers/big",
      [] { benchmark::DoNotOptimize(dq::get_number_of_fingers(kBigItem)); });
  add("GetAllFingers/typical", [] { benchmark::DoNotOptimize(dq::get_all_fingers(kTypicalItem)); });
  add("GetAllFingers/big", [] { benchmark::DoNotOptimize(dq::get_all_fingers(kBigItem)); });
  add(
      "GetFingerData", [] { benchmark::DoNotOptimize(dq::get_finger_data(targets().finger)); },
      true);
  add("GetFingerId/typical", [] {
    benchmark::DoNotOptimize(dq::get_finger_id(targets().typical_item_node, kTypicalItem));
  });
  add("GetFingerId/big",
      [] { benchmark::DoNotOptimize(dq::get_finger_id(targets().big_item_node, kBigItem)); });
  add("GetFingerId/missing", [] { benchmark::DoNotOptimize(dq::get_finger_id(0, kTypicalItem)); });
  add("GetRandomFingerId", [] { benchmark::DoNotOptimize(dq::get_random_finger_id()); });
  add("GetStaleDataFingers", [] { benchmark::DoNotOptimize(dq::get_stale_data_fingers()); });
  add("GetDataIdNeedingFinger", [] { benchmark::DoNotOptimize(dq::get_dataid_needing_finger()); });
  add("GetEncryptedAddresses/typical",
      [] { benchmark::DoNotOptimize(dq::get_encrypted_addresses(kTypicalItem)); });
  add("GetEncryptedAddresses/big",
      [] { benchmark::DoNotOptimize(dq::get_encrypted_addresses(kBigItem)); });
  // The node's key pair.
  add("GetRsaHexKeys", [] { benchmark::DoNotOptimize(dq::get_rsa_hex_keys()); });
  add("GetRsaKeypair", [] { benchmark::DoNotOptimize(dq::get_rsa_keypair(true)); });
  // Reports, written to /dev/null.
  add(
      "FlushOwnedData", [] { dq::flush_owned_data(); }, true);
  add(
      "FlushSharedData", [] { dq::flush_shared_data(); }, true);
  add(
      "FlushFingers/typical", [typical] { dq::flush_fingers(typical); }, true);
  add(
      "FlushFingers/big", [big] { dq::flush_fingers(big); }, true);
  return c;
}

}  // namespace

namespace vellamesh::bench_support {

void register_scale_benchmarks() {
  for (bench_case& c : cases()) {
    const bool prints = c.prints;
    benchmark::RegisterBenchmark(c.name.c_str(), [body = std::move(c.body),
                                                  prints](benchmark::State& state) {
      use_scale();
      targets();
      std::optional<quiet_console> quiet;
      if (prints) quiet.emplace();
      for (auto _ : state) body();
      state.counters["peak_rss_MiB"] = peak_rss_mib();
    })->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace vellamesh::bench_support
