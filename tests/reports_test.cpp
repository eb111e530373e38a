#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/database_query.h"
#include "support/rows.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
namespace fs = std::filesystem;
using common::Value;
using test_support::capture_stdout;
using test_support::DatabaseTest;
using test_support::last_id;
using test_support::lines;
using test_support::write_file;

using text_lines = std::vector<std::string>;

const std::string kOwnedHeader =
    "<Name>      <Original file/folder name>  <actual fingers / wanted fingers>  ";
const std::string kFingersHeader =
    "name id  nodeid  version   tries/fails [%]   <last successful finger connection>";

template <class Fn>
text_lines output_of(Fn&& fn) {
  return lines(capture_stdout(std::forward<Fn>(fn)));
}

std::int64_t add_item(Value name, Value originalfilename, Value wanted) {
  db::insert(
      "INSERT INTO data_owned (name, originalfilename, key, wanted_fingers) VALUES (?, ?, 'k', ?)",
      {name, originalfilename, wanted});
  return last_id("data_owned");
}

void add_finger(Value nodeid, std::int64_t dataid, std::int64_t tries, std::int64_t fails,
                Value last = Value(std::int64_t{0})) {
  db::insert(
      "INSERT INTO finger (nodeid, dataid, connection_tries, connection_fails, "
      "last_connection_unixtime) VALUES (?, ?, ?, ?, ?)",
      {nodeid, dataid, tries, fails, last});
}

// Reports run against a database of their own and print on standard output.
class ReportTest : public DatabaseTest {};

TEST_F(ReportTest, OwnedDataReportWithoutItems) {
  EXPECT_EQ(output_of([] { dq::flush_owned_data(); }), (text_lines{"Owned data: 0", kOwnedHeader}));
}

TEST_F(ReportTest, OwnedDataReportCountsFingersPerItem) {
  const std::int64_t photos =
      add_item(std::string("photos"), std::string("holiday"), std::int64_t{10});
  const std::int64_t music = add_item(std::string("music"), std::string("songs"), std::int64_t{2});
  for (int i = 0; i < 3; ++i) add_finger(std::int64_t{i + 1}, photos, 0, 0);
  add_finger(std::int64_t{1}, music, 0, 0);
  // Columns that another program left null print as "None".
  add_item(std::string("bare"), Value{}, Value{});
  EXPECT_EQ(output_of([] { dq::flush_owned_data(); }),
            (text_lines{"Owned data: 3", kOwnedHeader, "[photos] holiday 3/10", "[music] songs 1/2",
                        "[bare] None 0/None"}));
}

TEST_F(ReportTest, SharedDataReportCountsItemsAndStoredBytes) {
  dq::insert_data_shared("a", "a.txt", "publisher");
  dq::insert_data_shared("b", "b.txt", "publisher");
  fs::create_directories("data/3");
  fs::create_directories("data/local");
  write_file("data/3/a", std::string(2000, 'x'));
  write_file("data/3/b", std::string(48, 'x'));
  write_file("data/local/own", std::string(500, 'x'));  // the node's own: not counted
  EXPECT_EQ(output_of([] { dq::flush_shared_data(); }),
            text_lines{"Number of shared data: 2   Total size:2048 bytes"});
}

TEST_F(ReportTest, SharedDataReportWhenEmpty) {
  EXPECT_EQ(output_of([] { dq::flush_shared_data(); }),
            text_lines{"Number of shared data: 0   Total size:0 bytes"});
}

TEST_F(ReportTest, FingerReportShowsRatesTruncatedTowardZero) {
  const std::int64_t photos =
      add_item(std::string("photos"), std::string("holiday"), std::int64_t{10});
  const std::int64_t other = add_item(std::string("other"), std::string("x"), std::int64_t{10});
  add_finger(std::int64_t{4}, photos, 3, 2);
  add_finger(std::int64_t{5}, photos, 0, 0);
  add_finger(std::int64_t{6}, other, 9, 9);  // another item's finger: not listed
  add_finger(std::int64_t{6}, photos, 4, 0, std::string("2024-05-06 07:08:09"));
  add_finger(std::int64_t{7}, photos, 5, 1);
  add_finger(std::int64_t{8}, photos, 3, 1);  // 66.7 truncates to 66
  add_finger(Value{}, photos, 1, 0);          // a null node id prints as "None"
  EXPECT_EQ(output_of([] { dq::flush_fingers("photos"); }),
            (text_lines{kFingersHeader, "photos : 1 4 1 3/2 33% 0", "photos : 2 5 1 0/0 --- 0",
                        "photos : 4 6 1 4/0 100% 2024-05-06 07:08:09", "photos : 5 7 1 5/1 80% 0",
                        "photos : 6 8 1 3/1 66% 0", "photos : 7 None 1 1/0 100% 0"}));
}

TEST_F(ReportTest, FingerReportOfAnItemWithoutFingersOrOfAnUnknownName) {
  add_item(std::string("photos"), std::string("holiday"), std::int64_t{10});
  EXPECT_EQ(output_of([] { dq::flush_fingers("photos"); }), text_lines{kFingersHeader});
  EXPECT_EQ(output_of([] { dq::flush_fingers("nosuch"); }), text_lines{"Unknown data: nosuch"});
}

// The fingers are fetched before the header is printed: when that fetch
// fails, the report has printed nothing.
TEST_F(ReportTest, FingerReportThatCannotFetchItsFingersPrintsNoHeader) {
  add_item(std::string("photos"), std::string("holiday"), std::int64_t{10});
  db::update("DROP TABLE finger");
  EXPECT_EQ(output_of([] { EXPECT_THROW(dq::flush_fingers("photos"), common::Error); }),
            text_lines{});
}

TEST_F(ReportTest, FingerReportRateOfOddCounts) {
  const std::int64_t item = add_item(std::string("i"), std::string("f"), std::int64_t{1});
  add_finger(std::int64_t{1}, item, 2, 3);   // more fails than tries: -50%
  add_finger(std::int64_t{1}, item, -1, 0);  // no attempts counted
  db::insert(
      "INSERT INTO finger (nodeid, dataid, connection_tries, connection_fails) "
      "VALUES (1, ?, 2, NULL)",
      {item});
  EXPECT_EQ(output_of([] { dq::flush_fingers("i"); }),
            (text_lines{kFingersHeader, "i : 1 1 1 2/3 -50% 0", "i : 2 1 1 -1/0 --- 0",
                        "i : 3 1 1 2/None --- 0"}));
}

// Counts at the ends of the 64-bit range: the rate is exact however far
// the product 100 * (tries - fails) goes past 64 bits, and "---" only when
// the rate itself does not fit them.
TEST_F(ReportTest, FingerReportRateOfCountsAtTheEndsOfTheRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct test_case {
    std::int64_t tries, fails;
    const char* rate;
  };
  const test_case cases[] = {
      {kMax, 0, "100%"},
      {kMax, kMax - 1, "0%"},
      {kMax, kMax, "0%"},
      {kMax, kMin, "200%"},
      {std::int64_t{1} << 62 | 1, 1, "99%"},
      {1000, kMin, "922337203685477680%"},
      {std::int64_t{1} << 40, kMax, "-838860699%"},
      {1, kMin, "---"},
      {2, kMax, "---"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tries) + "/" + std::to_string(c.fails));
    db::update("DELETE FROM finger");
    db::update("DELETE FROM data_owned");
    add_finger(std::int64_t{1}, add_item(std::string("i"), std::string("f"), std::int64_t{1}),
               c.tries, c.fails);
    const text_lines report = output_of([] { dq::flush_fingers("i"); });
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[1], "i : " + std::to_string(last_id("finger")) + " 1 1 " +
                             std::to_string(c.tries) + "/" + std::to_string(c.fails) + " " +
                             c.rate + " 0");
  }
}

}  // namespace
