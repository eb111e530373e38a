// The connection counters of nodes and of fingers: every attempt counts,
// a failure also counts as failed, a success stamps its time, and only the
// row named changes.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/database_query.h"
#include "support/rows.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
using common::Row;
using test_support::integer;
using test_support::last_id;
using test_support::text;

struct quality_case {
  const char* table;  // whose counters the update keeps
  const char* other;  // the table whose counters it leaves alone
  void (*update)(std::int64_t id, bool success);
};

const quality_case kCases[] = {
    {"node", "finger", dq::update_node_quality},
    {"finger", "node", dq::update_finger_quality},
};

void PrintTo(const quality_case& c, std::ostream* out) { *out << c.table; }

// "Now" from the clock the stamp comes from: the engine's own. The
// process's time() follows a coarser clock that can trail it by a tick.
std::string engine_now() {
  return common::as_text(*db::query_one("SELECT DateTime('now')"), "time");
}

class ConnectionQualityTest : public test_support::DatabaseTest,
                              public ::testing::WithParamInterface<quality_case> {
 protected:
  // Two nodes, and two fingers on the first; the ids of the case's table.
  void SetUp() override {
    DatabaseTest::SetUp();
    const std::string key = "3082010a0282010100c3a1f00d";
    db::insert("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)", {"10.0.0.7", "17001", key});
    const std::int64_t first_node = last_id("node");
    db::insert("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)", {"10.0.0.8", "17001", key});
    const std::int64_t second_node = last_id("node");
    for (std::int64_t dataid : {1, 2})
      db::insert("INSERT INTO finger (nodeid, dataid) VALUES (?, ?)", {first_node, dataid});
    const bool nodes = std::string(GetParam().table) == "node";
    id = nodes ? first_node : last_id("finger") - 1;
    other_id = nodes ? second_node : last_id("finger");
  }

  static std::vector<Row> counters(const std::string& table, const std::string& where = "") {
    return db::query_all(
        "SELECT connection_tries, connection_fails, last_connection_unixtime "
        "FROM " +
        table + where + " ORDER BY id");
  }
  Row counters_of(std::int64_t row_id) const {
    return counters(GetParam().table, " WHERE id = " + std::to_string(row_id)).at(0);
  }

  std::int64_t id = 0;
  std::int64_t other_id = 0;
};

TEST_P(ConnectionQualityTest, CountsAttemptsOfOneRowOnly) {
  const auto& c = GetParam();
  c.update(id, false);
  EXPECT_EQ(counters_of(id), (Row{integer(1), integer(1), integer(0)}));

  const std::string before = engine_now();
  c.update(id, true);
  const std::string after = engine_now();
  const Row row = counters_of(id);
  EXPECT_EQ(row[0], integer(2));
  EXPECT_EQ(row[1], integer(1));
  const std::string stamp = common::as_text(row[2], "time");
  EXPECT_TRUE(test_support::is_date_time(stamp)) << stamp;
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);

  c.update(id, false);  // a failure keeps the last success
  EXPECT_EQ(counters_of(id), (Row{integer(3), integer(2), text(stamp)}));
  EXPECT_EQ(counters_of(other_id), (Row{integer(0), integer(0), integer(0)}));
  EXPECT_EQ(counters(c.other), (std::vector<Row>(2, Row{integer(0), integer(0), integer(0)})));

  // No such row: nothing is printed and no row changes or is added.
  const auto table_before = counters(c.table);
  EXPECT_EQ(test_support::capture_stdout([&] { c.update(999, true); }), "");
  EXPECT_EQ(counters(c.table), table_before);
}

INSTANTIATE_TEST_SUITE_P(NodesAndFingers, ConnectionQualityTest, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.table); });

}  // namespace
