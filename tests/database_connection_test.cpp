#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/generate_database.h"
#include "store/source.h"
#include "support/database_file.h"
#include "support/engine_setup.h"
#include "support/error_code.h"
#include "support/files.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
using common::Bytes;
using common::Params;
using common::Row;
using common::Value;
using test_support::capture_stdout;
using test_support::DatabaseTest;
using test_support::NodeTest;

struct engine_code_case {
  int rc;
  common::ErrorCode expected;
};

// One map for every connection the library opens, extended codes folded
// into their primary ones.
const engine_code_case kEngineCodes[] = {
    {SQLITE_BUSY, common::ErrorCode::busy},
    {SQLITE_BUSY_SNAPSHOT, common::ErrorCode::busy},
    {SQLITE_LOCKED, common::ErrorCode::busy},
    {SQLITE_PROTOCOL, common::ErrorCode::busy},
    {SQLITE_CONSTRAINT, common::ErrorCode::constraint},
    {SQLITE_CONSTRAINT_UNIQUE, common::ErrorCode::constraint},
    {SQLITE_IOERR, common::ErrorCode::io},
    {SQLITE_IOERR_SHORT_READ, common::ErrorCode::io},
    {SQLITE_FULL, common::ErrorCode::io},
    {SQLITE_CANTOPEN, common::ErrorCode::io},
    {SQLITE_READONLY, common::ErrorCode::io},
    {SQLITE_PERM, common::ErrorCode::io},
    {SQLITE_NOLFS, common::ErrorCode::io},
    {SQLITE_CORRUPT, common::ErrorCode::corrupt},
    {SQLITE_CORRUPT_INDEX, common::ErrorCode::corrupt},
    {SQLITE_NOTADB, common::ErrorCode::corrupt},
    {SQLITE_TOOBIG, common::ErrorCode::bad_input},
    {SQLITE_MISMATCH, common::ErrorCode::bad_input},
    {SQLITE_RANGE, common::ErrorCode::bad_input},
    {SQLITE_NOTFOUND, common::ErrorCode::other},
    {SQLITE_ERROR, common::ErrorCode::other},
    {SQLITE_NOMEM, common::ErrorCode::other},
};

class EngineCodeTest : public ::testing::TestWithParam<engine_code_case> {};

TEST_P(EngineCodeTest, EachEngineCodeHasOneKind) {
  EXPECT_EQ(db::code_of_result(GetParam().rc), GetParam().expected)
      << sqlite3_errstr(GetParam().rc);
}

INSTANTIATE_TEST_SUITE_P(Codes, EngineCodeTest, ::testing::ValuesIn(kEngineCodes),
                         [](const auto& code) { return "rc" + std::to_string(code.param.rc); });

TEST_F(NodeTest, DatabaseLivesInTheProgramDirectory) {
  EXPECT_EQ(db::get_database_file_path(), node.program_dir() / "vellamesh.db");
  EXPECT_FALSE(db::database_exists());
  node.create_database();
  EXPECT_TRUE(db::database_exists());
  EXPECT_FALSE(std::filesystem::exists(node.work_dir() / "vellamesh.db"));
}

TEST_F(NodeTest, DirectoryOfTheDatabaseNameIsNoDatabase) {
  std::filesystem::create_directory(node.database_path());
  EXPECT_FALSE(db::database_exists());
}

TEST_F(NodeTest, ConnectionThatCreatesTheFileMakesItOwnerOnlyAtALinksTarget) {
  std::filesystem::create_directory(node.program_dir() / "disk");
  std::filesystem::create_symlink("disk/node.db", node.database_path());
  test_support::write_file(node.program_dir() / "disk" / "node.db-journal", "stale");
  ::testing::internal::CaptureStderr();
  {
    const test_support::umask_scope scope(0777);
    db::get_connection(false).run("CREATE TABLE t (x)");
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "vellamesh: removed node.db-journal, left by a database that no longer exists\n");
  struct stat st {};
  ASSERT_EQ(::lstat((node.program_dir() / "disk" / "node.db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::filesystem::is_symlink(node.database_path()));
}

TEST_F(NodeTest, ForeignFileOpensButItsFirstStatementFails) {
  test_support::write_file(node.database_path(), std::string(4096, 'x'));
  auto connection = db::get_connection();  // no -3
  EXPECT_THROW(connection.run("SELECT * FROM node"), common::Error);
  test_support::write_file(node.database_path(), "");
  EXPECT_THROW(db::execute("SELECT * FROM node"), common::Error);
}

TEST_F(DatabaseTest, ValuesKeepTheirKindBothWays) {
  db::update("CREATE TABLE t (v)");
  const std::vector<Value> values = {std::monostate{}, std::int64_t{-7}, 2.5,
                                     std::string("t\0ext", 5), Bytes{0, 1, 255}};
  for (const auto& v : values) db::insert("INSERT INTO t (v) VALUES (?)", {v});
  const auto rows = db::query_all("SELECT v, typeof(v) FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), values.size());
  const char* types[] = {"null", "integer", "real", "text", "blob"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(rows[i][0], values[i]) << i;
    EXPECT_EQ(rows[i][1], Value(std::string(types[i]))) << i;
  }
}

TEST_F(DatabaseTest, ParametersBindInOrder) {
  const auto rows = db::execute("SELECT ? || '-' || ?, ? + 1",
                                {std::string("a"), std::string("b"), std::int64_t{41}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{std::string("a-b"), std::int64_t{42}}));
  EXPECT_THROW(db::execute("SELECT ?", {}), common::Error);
  EXPECT_THROW(db::execute("SELECT 1", {std::int64_t{1}}), common::Error);
}

TEST_F(DatabaseTest, ParametersAreNeverSql) {
  db::update("CREATE TABLE t (v)");
  const std::string hostile = "x'); DROP TABLE t; --";
  db::insert("INSERT INTO t (v) VALUES (?)", {hostile});
  EXPECT_EQ(db::query_one("SELECT v FROM t"), Value(hostile));
}

TEST_F(DatabaseTest, QueryOneCases) {
  db::update("CREATE TABLE t (a, b)");
  EXPECT_EQ(db::query_one("SELECT a FROM t"), std::nullopt);  // no row
  db::insert("INSERT INTO t (a, b) VALUES (NULL, 2)");
  db::insert("INSERT INTO t (a, b) VALUES (1, 3)");
  EXPECT_EQ(db::query_one("SELECT a FROM t ORDER BY rowid"), std::nullopt);  // null value
  EXPECT_EQ(db::query_one("SELECT a, b FROM t"), std::nullopt);              // two columns
  EXPECT_EQ(db::query_one("SELECT b FROM t ORDER BY rowid"), Value(std::int64_t{2}));  // first row
  EXPECT_EQ(db::query_one("SELECT b FROM t WHERE a = ?", {std::int64_t{1}}),
            Value(std::int64_t{3}));
}

TEST_F(DatabaseTest, FailedStatementThrowsWithTheEngineMessage) {
  try {
    db::execute("SELECT * FROM no_such_table");
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_NE(std::string(e.what()).find("no such table: no_such_table"), std::string::npos);
  }
  EXPECT_THROW(db::execute("SELECT 1; SELECT 2"), common::Error);
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  db::update("CREATE TABLE t (v)");
  {
    auto connection = db::get_connection();
    db::transaction transaction(connection);
    connection.run("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(db::query_one("SELECT COUNT(*) FROM t"), Value(std::int64_t{0}));
  {
    auto connection = db::get_connection();
    db::transaction transaction(connection);
    connection.run("INSERT INTO t VALUES (1)");
    transaction.commit();
  }
  EXPECT_EQ(db::query_one("SELECT COUNT(*) FROM t"), Value(std::int64_t{1}));
}

// A program that uses the library keeps the engine as it configured it (or
// as the engine starts): the operations change no setting of the whole
// process. The check runs in a fresh process, as a program starts; its
// node is gone before it exits, since exit() skips the test's own objects.
TEST(EngineSettingsDeathTest, OperationsLeaveTheEnginesSettingsAlone) {
  if (!test_support::emulator().empty())
    GTEST_SKIP() << "the fresh process is this program executed again, which needs "
                    "binfmt_misc under emulation";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fresh process starts the engine as a program does, not as the
  // test processes set it up.
  ::setenv(test_support::kEngineAsItStarts, "1", 1);
  EXPECT_EXIT(
      {
        {
          const test_support::temp_node node;
          node.create_database();
          db::execute("SELECT 1");
        }
        // The engine counts the memory it allocates unless told otherwise.
        std::exit(sqlite3_memory_highwater(0) > 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(test_support::kEngineAsItStarts);
}

TEST_F(DatabaseTest, QueryEachStopsWhenAsked) {
  int seen = 0;
  db::query_each(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 100) "
      "SELECT i FROM n",
      {}, [&seen](const Row&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
}

// The statements a connection has prepared and not finalized, and how many
// of them are running (stepped, not reset: holding a read of the file).
struct prepared_statements {
  int kept = 0;
  int running = 0;
};

prepared_statements statements_on(const db::connection& connection) {
  prepared_statements found;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(connection.handle(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(connection.handle(), stmt)) {
    ++found.kept;
    if (sqlite3_stmt_busy(stmt) != 0) ++found.running;
  }
  return found;
}

// A connection keeps each statement it ran for the next run of its text,
// and leaves none running however its use ended: stopped early, failed
// in a step, given the wrong parameters, or run again from inside itself.
TEST_F(DatabaseTest, AConnectionKeepsItsStatementsResetBetweenUses) {
  db::update("CREATE TABLE t (v UNIQUE)");
  auto connection = db::get_connection();
  const std::string insert = "INSERT INTO t VALUES (?)";
  const std::string count = "SELECT COUNT(*) FROM t WHERE v >= ?";
  for (std::int64_t v = 0; v < 50; ++v) connection.run(insert, {Value(v)});
  EXPECT_THROW(connection.run(insert, {Value(std::int64_t{7})}), common::Error);  // UNIQUE
  EXPECT_THROW(connection.run(insert, {}), common::Error);                        // no parameter
  connection.for_each("SELECT v FROM t", {}, [](const Row&) { return false; });
  EXPECT_EQ(statements_on(connection).kept, 2);
  EXPECT_EQ(statements_on(connection).running, 0);

  // The same text run from inside its own rows: each run has its own
  // statement and bindings.
  std::vector<Value> inner;
  connection.for_each(count, {Value(std::int64_t{48})}, [&](const Row& outer) {
    inner.push_back(connection.run(count, {Value(std::int64_t{10})}).at(0).at(0));
    EXPECT_EQ(outer.at(0), Value(std::int64_t{2}));
    return true;
  });
  EXPECT_EQ(inner, std::vector<Value>{Value(std::int64_t{40})});
  // A kept statement is bound afresh: nothing of its last use is left.
  EXPECT_EQ(connection.run(count, {Value(std::int64_t{0})}).at(0).at(0), Value(std::int64_t{50}));
  EXPECT_EQ(statements_on(connection).kept, 3);
  EXPECT_EQ(statements_on(connection).running, 0);
}

// Statements built with their values are each new text: the connection
// keeps a bounded number of them and runs the rest as it finds them.
TEST_F(DatabaseTest, AConnectionKeepsABoundedNumberOfTexts) {
  auto connection = db::get_connection();
  for (std::int64_t i = 0; i < 1000; ++i)
    ASSERT_EQ(connection.run("SELECT " + std::to_string(i)).at(0).at(0), Value(i));
  EXPECT_LE(statements_on(connection).kept, 200);
  EXPECT_EQ(statements_on(connection).running, 0);
}

}  // namespace

// A file from elsewhere, opened as one: its views are not read, it is
// never opened for writing, and a damaged one fails before any statement.
TEST(UntrustedFileTest, RunsNothingOfItsOwnAndIsWholeBeforeItIsRead) {
  const test_support::temp_directory dir;
  const std::filesystem::path file = dir.path() / "other.db";
  test_support::query_file(file, "CREATE TABLE t (x)");
  test_support::query_file(file, "CREATE VIEW v AS SELECT x FROM t");
  const auto untrusted = [&file](db::open_options::access how) {
    return db::open_database({.path = file, .how = how, .claim = false, .untrusted = true});
  };
  for (const auto how :
       {db::open_options::access::unchanging, db::open_options::access::read_only}) {
    auto opened = untrusted(how);
    EXPECT_EQ(opened.run("SELECT count(*) FROM t"), (std::vector<Row>{{std::int64_t{0}}}));
    EXPECT_EQ(test_support::code_of([&] { opened.run("SELECT * FROM v"); }),
              common::ErrorCode::other)
        << "no view is read";
    EXPECT_EQ(test_support::code_of([&] { opened.run("INSERT INTO t VALUES (1)"); }),
              common::ErrorCode::io)
        << "read only";
  }
  EXPECT_EQ(test_support::code_of([&] { untrusted(db::open_options::access::read_write); }),
            common::ErrorCode::bad_input);

  test_support::write_file(file, std::string("SQLite format 3") + '\0' + std::string(4080, 'x'));
  try {
    untrusted(db::open_options::access::unchanging);
    ADD_FAILURE() << "a damaged file opened";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.code(), common::ErrorCode::corrupt);
    EXPECT_EQ(std::string(e.what()).rfind(file.string() + " fails the integrity check: ", 0), 0u)
        << e.what();
  }
}
