// The power fails during a run, or just after it: what the run wrote but
// had not made durable is lost (see tests/fault/preload/fault_inject.c),
// and the node must still be whole. What a run finished and reported
// survives the loss; a run after it completes whatever was cut short.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault/harness.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

using fault::installation;
using fault::start_state;
using test_support::run_outcome;

enum class after_loss {
  kept,           // the run had finished: everything it did is there
  generates,      // the pair was lost with the power: the next run makes one
  loads_the_pair  // the pair was stored: the next run loads it
};

struct loss_point {
  const char* where;
  const char* rule;  // VELLAMESH_FAULT: call:path text:occurrence:lose-power
  start_state start;
  after_loss after;
};

const loss_point kLossPoints[] = {
    {"just after a first run ended", "exit:exit:1:lose-power", start_state::empty,
     after_loss::kept},
    {"just after a run wrote config.json anew", "exit:exit:1:lose-power",
     start_state::without_config, after_loss::kept},
    {"the new database just got its name", "rename:.vm~db:1:lose-power", start_state::empty,
     after_loss::generates},
    {"the folder of the new database flushed", "sync:/program$:1:lose-power", start_state::empty,
     after_loss::generates},
    // The pair is stored through the write-ahead log: committed once the log
    // is flushed with its frames, copied into the database when the last
    // connection closes.
    {"storing the pair: log begun", "sync:vellamesh.db-wal:1:lose-power", start_state::empty,
     after_loss::generates},
    {"storing the pair: committed in the log", "sync:vellamesh.db-wal:2:lose-power",
     start_state::empty, after_loss::loads_the_pair},
    {"storing the pair: copied into the database", "sync:/vellamesh.db$:1:lose-power",
     start_state::empty, after_loss::loads_the_pair},
    {"secret_key just got its name", "rename:.secret_key.:1:lose-power", start_state::empty,
     after_loss::loads_the_pair},
    {"public_key just got its name", "rename:.public_key.:1:lose-power", start_state::empty,
     after_loss::loads_the_pair},
    {"config.json just got its name", "rename:.config.json.:1:lose-power", start_state::empty,
     after_loss::loads_the_pair},
};

// The public key of the node's pair as the run reported it: announced on
// standard output when the run made it, the earlier one's otherwise.
std::string reported_key(const run_outcome& run, start_state start) {
  if (start == start_state::without_config)
    return fault::read_state(fault::prototype()).pairs.at(0).second;
  const auto lines = run.out_lines();
  const auto line = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("Pubkey= "); });
  return line == lines.end() ? std::string() : line->substr(8);
}

// Everything the finished run reported is there, as if the power had not
// failed: the pair in the database and in both key files, and config.json.
void expect_kept(const installation& node, const std::string& key) {
  const fault::node_state state = fault::read_state(node);
  fault::expect_initialised(state, "right after the loss");
  EXPECT_TRUE(state.secret_key && state.public_key && state.config) << "a file was lost";
  ASSERT_EQ(state.pairs.size(), 1u);
  EXPECT_EQ(state.pairs[0].second, key) << "the reported key pair was lost";
}

void lose_power_and_rerun(const loss_point& point) {
  const std::string where = std::string(point.where) + " (" + point.rule + ")";
  SCOPED_TRACE(where);
  installation node;
  fault::prepare(node, point.start);

  const run_outcome lost = test_support::run_vellamesh(node, {}, node.fault_env(point.rule));
  ASSERT_EQ(lost.signal, SIGKILL) << "the run never reached the point\n" << lost.out << lost.err;
  fault::expect_whole_files(node, where);
  if (point.after == after_loss::kept) expect_kept(node, reported_key(lost, point.start));

  fault::expect_rerun_makes_it_whole(node, point.after == after_loss::generates, where);
}

TEST(PowerLossTest, NodeIsWholeAfterThePowerFailsAtAnyPoint) {
  fault::prototype();  // made once, before the cases share it
  std::vector<std::function<void()>> cases;
  for (const auto& point : kLossPoints)
    cases.emplace_back([&point] { lose_power_and_rerun(point); });
  fault::run_side_by_side(cases);
  RecordProperty("loss_points", static_cast<int>(std::size(kLossPoints)));
}

}  // namespace
