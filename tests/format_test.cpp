// The node database's format: the stamp a new node gets, what the reader
// of a file makes of earlier, later and hostile ones, and the upgrade in
// place: every row kept, all or nothing, and safe when two programs
// upgrade the same file at once.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/store/database_connection.h"
#include "common/paths.h"
#include "store/format.h"
#include "store/schema.h"
#include "support/error_code.h"
#include "support/files.h"
#include "support/temp_node.h"

namespace vellamesh::format {

void PrintTo(const finding& item, std::ostream* out) { *out << to_string(item); }
void PrintTo(const description& file, std::ostream* out) {
  *out << '{' << to_string(file.kind) << ", version " << file.version << ", application_id "
       << file.application_id << ", findings " << ::testing::PrintToString(file.findings) << '}';
}
void PrintTo(const upgrade_result& result, std::ostream* out) {
  *out << '{' << result.from_version << " -> " << result.to_version << '}';
}

}  // namespace vellamesh::format

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace fs = std::filesystem;
using common::ErrorCode;
using common::Row;
using format::finding;
using format::finding_kind;
using format::kind;
using test_support::code_of;

// The statements an earlier, unstamped release ran to make a node, as its
// files hold them (read back from a node it made): the seven tables, then
// the indexes its last versions added. Kept here, apart from schema.cpp,
// so that an edit there which would disown every earlier node fails here.
constexpr std::array<std::string_view, 7> kEarlierTables = {
    "CREATE TABLE node (id INTEGER PRIMARY KEY AUTOINCREMENT, ip CHAR DEFAULT NULL, port CHAR "
    "DEFAULT NULL, pubkey CHAR DEFAULT NULL, connection_tries INTEGER DEFAULT 0, "
    "connection_fails INTEGER DEFAULT 0, last_connection_unixtime INTEGER DEFAULT 0)",
    "CREATE TABLE data_owned (id INTEGER PRIMARY KEY AUTOINCREMENT, name CHAR DEFAULT NULL, "
    "originalfilename CHAR DEFAULT NULL, key CHAR DEFAULT NULL, iv CHAR DEFAULT NULL, pubkey "
    "CHAR DEFAULT NULL, data_version INTEGER DEFAULT 1, wanted_fingers INTEGER DEFAULT 10, "
    "address_list CHAR DEFAULT NULL, address_list_epoc_time INTEGER DEFAULT 0, UNIQUE (name))",
    "CREATE TABLE data_shared (id INTEGER PRIMARY KEY AUTOINCREMENT, name CHAR DEFAULT NULL, "
    "originalfilename CHAR DEFAULT NULL, pubkey CHAR DEFAULT NULL, data_version INTEGER DEFAULT "
    "1, UNIQUE (name, pubkey))",
    "CREATE TABLE finger (id INTEGER PRIMARY KEY AUTOINCREMENT, nodeid INTEGER DEFAULT NULL, "
    "dataid INTEGER DEFAULT NULL, data_version INTEGER DEFAULT 1, connection_tries INTEGER "
    "DEFAULT 0, connection_fails INTEGER DEFAULT 0, last_connection_unixtime INTEGER DEFAULT 0)",
    "CREATE TABLE address (id INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR DEFAULT NULL, ip "
    "CHAR DEFAULT NULL, port CHAR DEFAULT NULL, dataid INTEGER DEFAULT NULL, digest CHAR "
    "DEFAULT NULL, encrypted_address CHAR DEFAULT NULL)",
    "CREATE TABLE folder (folderid INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR DEFAULT NULL)",
    "CREATE TABLE rsa (id INTEGER PRIMARY KEY AUTOINCREMENT, privkey CHAR DEFAULT NULL, pubkey "
    "CHAR DEFAULT NULL)",
};
constexpr std::array<std::string_view, 5> kEarlierIndexes = {
    "CREATE INDEX finger_dataid ON finger (dataid)",
    "CREATE INDEX finger_nodeid_dataid ON finger (nodeid, dataid)",
    "CREATE INDEX node_ip_port ON node (ip, port)",
    "CREATE INDEX address_dataid ON address (dataid)",
    "CREATE INDEX folder_pubkey ON folder (pubkey)",
};

// A connection of another program: the engine's busy wait, and nothing
// else of the library's opening.
db::connection open_file(const fs::path& file, int flags = SQLITE_OPEN_READWRITE) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, db::sqlite_closer> handle(raw);
  if (opened != SQLITE_OK) throw std::runtime_error(file.string() + ": " + sqlite3_errmsg(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, db::kBusyTimeoutMs);
  return db::connection(std::move(handle));
}

// Rows of every kind of value, in every table, with gaps in the ids so the
// engine's counters matter too; enough rows for the indexes to span pages.
void fill(db::connection& connection) {
  db::transaction transaction(connection);
  const common::Bytes blob = {0x00, 0xff, 0x80};
  for (std::int64_t i = 0; i < 300; ++i) {
    connection.run(
        "INSERT INTO node (ip, port, pubkey, connection_tries, last_connection_unixtime) "
        "VALUES (?, ?, ?, ?, ?)",
        {"10.0.0." + std::to_string(i % 7), std::to_string(17000 + i % 3),
         std::string("key\0\xff", 5) + std::to_string(i),
         std::numeric_limits<std::int64_t>::max() - i, 0.5 + static_cast<double>(i)});
    connection.run("INSERT INTO finger (nodeid, dataid, data_version) VALUES (?, ?, ?)",
                   {i % 11, i % 5, common::Value()});
    connection.run(
        "INSERT INTO address (pubkey, dataid, digest, encrypted_address) "
        "VALUES ('k', ?, ?, ?)",
        {i % 5, blob, std::string(static_cast<std::size_t>(i), 'e')});
    connection.run("INSERT INTO folder (pubkey) VALUES (?)", {"pub" + std::to_string(i % 8)});
  }
  connection.exec(
      "INSERT INTO data_owned (name, key, iv, pubkey, data_version) VALUES "
      "('item', 'k1', 'iv1', 'p', 2), ('other', NULL, x'00', 'p', -9223372036854775808);"
      "INSERT INTO data_shared (name, pubkey) VALUES ('shared', 'p'), ('shared', 'q');"
      "INSERT INTO rsa (privkey, pubkey) VALUES ('private', 'public');"
      "DELETE FROM node WHERE id % 4 = 0; DELETE FROM finger WHERE id > 290;");
  transaction.commit();
}

// The seven tables as an earlier release made them, in its journal mode.
struct earlier_form {
  const char* what;
  bool indexes;
  const char* journal_mode;
};

void PrintTo(const earlier_form& form, std::ostream* out) { *out << form.what; }

void make_earlier_node(const fs::path& file, const earlier_form& form) {
  auto connection = open_file(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  connection.run(std::string("PRAGMA journal_mode = ") + form.journal_mode);
  for (std::string_view statement : kEarlierTables) connection.run(statement);
  if (form.indexes)
    for (std::string_view statement : kEarlierIndexes) connection.run(statement);
  fill(connection);
}

// A node of this release, made by the statements the creation runs.
void make_current_node(const fs::path& file) {
  auto connection = open_file(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  connection.run("PRAGMA journal_mode = WAL");
  for (std::string_view statement : schema::creation_statements()) connection.run(statement);
  fill(connection);
}

// What an upgrade may not change and what it may: the stamp, the schema's
// entries, and every table's rows by row id (the engine's counters too).
struct file_state {
  std::vector<Row> header;
  std::vector<Row> schema;
  std::map<std::string, std::vector<Row>> rows;
  friend bool operator==(const file_state&, const file_state&) = default;
};

// What differs shows in the stamp, the entries and the tables' sizes.
void PrintTo(const file_state& state, std::ostream* out) {
  *out << "{header " << ::testing::PrintToString(state.header) << ", entries";
  for (const Row& entry : state.schema) *out << ' ' << ::testing::PrintToString(entry.at(1));
  for (const auto& [table, rows] : state.rows)
    *out << ", " << table << ' ' << rows.size() << " rows";
  *out << '}';
}

file_state state_of(db::connection& connection) {
  file_state state;
  state.header = connection.run("SELECT * FROM pragma_application_id, pragma_user_version");
  state.schema =
      connection.run("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY rowid");
  for (const Row& entry : state.schema) {
    if (std::get<std::string>(entry[0]) != "table") continue;
    const auto& table = std::get<std::string>(entry[1]);
    state.rows[table] = connection.run("SELECT rowid, * FROM \"" + table + "\" ORDER BY rowid");
  }
  return state;
}

file_state state_of(const fs::path& file) {
  auto connection = open_file(file);
  return state_of(connection);
}

format::description describe(const fs::path& file) {
  auto connection = open_file(file);
  return format::describe(connection);
}

format::upgrade_result upgrade(const fs::path& file) {
  auto connection = open_file(file);
  return format::upgrade(connection, file);
}

// The database and its journals, by their bytes.
std::map<std::string, std::string> file_bytes(const fs::path& file) {
  std::map<std::string, std::string> bytes;
  for (const char* suffix : {"", "-journal", "-wal"})
    if (fs::exists(file.string() + suffix))
      bytes[suffix] = test_support::read_file(file.string() + suffix);
  return bytes;
}

const format::description kCurrent{
    kind::current, schema::kFormatVersion, schema::kApplicationId, {}};

class FormatTest : public ::testing::Test {
 protected:
  test_support::temp_directory dir_;
  fs::path file_ = dir_.path() / "vellamesh.db";
};

class NewNodeFormatTest : public test_support::DatabaseTest {};

TEST_F(NewNodeFormatTest, TheCreationStampsANodeWithTheCurrentFormat) {
  EXPECT_EQ(describe(node.database_path()), kCurrent);
  // And a first run of the tool, as the operator makes a node.
  const fs::path copy = node.work_dir() / "first_run.db";
  fs::copy_file(test_support::first_run().node.database_path(), copy);
  EXPECT_EQ(describe(copy), kCurrent);
}

class EarlierFormTest : public FormatTest, public ::testing::WithParamInterface<earlier_form> {};

TEST_P(EarlierFormTest, TheUpgradeKeepsEveryRowMakesTheIndexesAndWritesTheStamp) {
  make_earlier_node(file_, GetParam());
  const file_state before = state_of(file_);
  const format::description older = describe(file_);
  EXPECT_EQ(older, (format::description{kind::older, 0, 0, {}}));
  EXPECT_TRUE(format::may_serve_as_is(older));

  EXPECT_EQ(upgrade(file_), (format::upgrade_result{0, 1}));

  auto connection = open_file(file_);
  EXPECT_EQ(format::describe(connection), kCurrent);
  const file_state after = state_of(connection);
  EXPECT_EQ(after.rows, before.rows);
  // The earlier entries stay as they were; only the missing indexes join.
  ASSERT_GE(after.schema.size(), before.schema.size());
  EXPECT_TRUE(std::equal(before.schema.begin(), before.schema.end(), after.schema.begin()));
  EXPECT_EQ(after.schema.size() - before.schema.size(), GetParam().indexes ? 0u : 5u);
  EXPECT_EQ(connection.run("PRAGMA integrity_check"), (std::vector<Row>{{std::string("ok")}}));
  EXPECT_EQ(connection.run("PRAGMA journal_mode"),
            (std::vector<Row>{{std::string(GetParam().journal_mode)}}));

  const auto bytes = file_bytes(file_);
  EXPECT_EQ(format::upgrade(connection, file_), (format::upgrade_result{1, 1}));
  EXPECT_EQ(file_bytes(file_), bytes) << "a second upgrade wrote";
}

INSTANTIATE_TEST_SUITE_P(Forms, EarlierFormTest,
                         ::testing::Values(earlier_form{"TablesInRollbackMode", false, "delete"},
                                           earlier_form{"TablesInWalMode", false, "wal"},
                                           earlier_form{"TablesAndIndexesInRollbackMode", true,
                                                        "delete"},
                                           earlier_form{"TablesAndIndexesInWalMode", true, "wal"}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(FormatTest, ANewerFormatIsRefusedByNameAndVersionAndLeftUntouched) {
  make_current_node(file_);
  {
    auto connection = open_file(file_);
    connection.exec("PRAGMA user_version = 2; CREATE TABLE peer (id INTEGER)");
  }
  const auto bytes = file_bytes(file_);
  const format::description newer{kind::newer, 2, schema::kApplicationId, {}};
  EXPECT_EQ(describe(file_), newer);
  EXPECT_FALSE(format::may_serve_as_is(newer));
  // A reader is refused as a writer is.
  const std::function<void(db::connection&)> calls[] = {
      [&](db::connection& connection) { format::require_servable(connection, file_); },
      [&](db::connection& connection) { format::upgrade(connection, file_); }};
  for (const auto& call : calls) {
    auto connection = open_file(file_);
    try {
      call(connection);
      ADD_FAILURE() << "took a newer format";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::newer_format);
      EXPECT_EQ(std::string(e.what()), paths::shown(file_) +
                                           " is of format version 2, a later release's: this "
                                           "release knows versions up to 1");
    }
  }
  EXPECT_EQ(file_bytes(file_), bytes);
}

// A child process whose status is what `work` returns (99 for a throw).
// The parent must hold no connection to the file when it forks: the
// engine keeps its locks per process and a child would inherit their
// bookkeeping, not the locks.
pid_t start_child(const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 99;
    try {
      status = work();
    } catch (...) {
    }
    ::_exit(status);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

struct pipe_pair {
  pipe_pair() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  }
  ~pipe_pair() {
    close_reader();
    close_writer();
  }
  void close_reader() { close_end(0); }
  void close_writer() { close_end(1); }
  void close_end(int end) {
    if (fds[end] >= 0) ::close(fds[end]);
    fds[end] = -1;
  }
  bool put() const { return ::write(fds[1], "x", 1) == 1; }
  bool take() const {
    char byte = 0;
    return ::read(fds[0], &byte, 1) == 1;
  }
  int fds[2] = {-1, -1};
};

// A busy wait that says, once, that the connection waits for a lock.
struct announced_wait {
  const pipe_pair* waiting;
  bool told = false;
  int slept = 0;
};

int announce_wait(void* context, int) {
  auto& wait = *static_cast<announced_wait*>(context);
  if (!wait.told) wait.told = wait.waiting->put();
  // Long enough for the other program's upgrade on a machine under load.
  if (++wait.slept > 60000) return 0;
  sqlite3_sleep(1);
  return 1;
}

class ConcurrentUpgradeTest : public FormatTest,
                              public ::testing::WithParamInterface<earlier_form> {};

// Both programs read the earlier version, then wait for the write lock
// that this test holds; once it is free, one upgrades and the other finds
// the work done.
TEST_P(ConcurrentUpgradeTest, TwoProgramsUpgradingAtOnceBothSucceed) {
  make_earlier_node(file_, GetParam());
  const file_state before = state_of(file_);
  pipe_pair go, waiting;
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i)
    children.push_back(start_child([&] {
      go.close_writer();
      waiting.close_reader();
      if (!go.take()) return 98;
      auto connection = open_file(file_);
      announced_wait wait{&waiting};
      sqlite3_busy_handler(connection.handle(), announce_wait, &wait);
      const auto result = format::upgrade(connection, file_);
      return static_cast<int>(result.from_version * 10 + result.to_version);
    }));
  go.close_reader();
  waiting.close_writer();
  {
    auto holder = open_file(file_);
    holder.exec("BEGIN IMMEDIATE");
    for (std::size_t i = 0; i < children.size(); ++i) ASSERT_TRUE(go.put());
    for (std::size_t i = 0; i < children.size(); ++i)
      ASSERT_TRUE(waiting.take()) << "a program ended before it waited for the lock";
    holder.exec("ROLLBACK");
  }
  std::vector<int> results;
  for (const pid_t child : children) {
    const int status = wait_status(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    results.push_back(WEXITSTATUS(status));
  }
  std::ranges::sort(results);
  EXPECT_EQ(results, (std::vector<int>{1, 11})) << "from * 10 + to of each upgrade";
  EXPECT_EQ(describe(file_), kCurrent);
  EXPECT_EQ(state_of(file_).rows, before.rows);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ConcurrentUpgradeTest,
                         ::testing::Values(earlier_form{"Rollback", false, "delete"},
                                           earlier_form{"Wal", false, "wal"}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// A point in the upgrade, as the engine's authorizer sees its statements
// being prepared: an action and its first argument (the pragma's being
// set, not read).
struct upgrade_point {
  const char* what;
  int action;
  const char* name;
  bool matches(int seen, const char* first, const char* second) const {
    return seen == action && first != nullptr && std::string_view(first) == name &&
           (action != SQLITE_PRAGMA || second != nullptr);
  }
};

constexpr upgrade_point kBetweenTheIndexes{"BetweenTheIndexes", SQLITE_CREATE_INDEX,
                                           "node_ip_port"};
constexpr upgrade_point kAtTheVersion{"AtTheVersion", SQLITE_PRAGMA, "user_version"};

template <int kOnReaching>
int stop_at(void* point, int action, const char* first, const char* second, const char*,
            const char*) {
  if (!static_cast<const upgrade_point*>(point)->matches(action, first, second)) return SQLITE_OK;
  if (kOnReaching == SIGKILL) ::raise(SIGKILL);
  return SQLITE_DENY;
}

struct interruption {
  earlier_form form;
  upgrade_point point;
};

void PrintTo(const interruption& point, std::ostream* out) {
  *out << point.form.what << ' ' << point.point.what;
}

class InterruptedUpgradeTest : public FormatTest,
                               public ::testing::WithParamInterface<interruption> {};

TEST_P(InterruptedUpgradeTest, AKillLeavesTheEarlierFormWholeAndTheNextUpgradeWorks) {
  make_earlier_node(file_, GetParam().form);
  const file_state before = state_of(file_);
  upgrade_point point = GetParam().point;
  const pid_t child = start_child([&] {
    auto connection = open_file(file_);
    sqlite3_set_authorizer(connection.handle(), stop_at<SIGKILL>, &point);
    format::upgrade(connection, file_);
    return 0;
  });
  const int status = wait_status(child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the upgrade ended before it reached the point: " << status;
  EXPECT_EQ(state_of(file_), before);
  EXPECT_EQ(upgrade(file_), (format::upgrade_result{0, 1}));
  EXPECT_EQ(state_of(file_).rows, before.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Points, InterruptedUpgradeTest,
    ::testing::Values(interruption{{"Rollback", false, "delete"}, kBetweenTheIndexes},
                      interruption{{"Rollback", false, "delete"}, kAtTheVersion},
                      interruption{{"Wal", false, "wal"}, kBetweenTheIndexes},
                      interruption{{"Wal", false, "wal"}, kAtTheVersion}),
    [](const auto& param_info) {
      return std::string(param_info.param.form.what) + param_info.param.point.what;
    });

TEST_F(FormatTest, AStepThatFailsMidwayLeavesTheEarlierFormWhole) {
  make_earlier_node(file_, {"", false, "wal"});
  const file_state before = state_of(file_);
  auto connection = open_file(file_);
  upgrade_point point = kBetweenTheIndexes;
  sqlite3_set_authorizer(connection.handle(), stop_at<0>, &point);
  EXPECT_THROW(format::upgrade(connection, file_), common::Error);
  EXPECT_EQ(state_of(file_), before);
  // The same connection goes on, out of the transaction.
  sqlite3_set_authorizer(connection.handle(), nullptr, nullptr);
  EXPECT_EQ(format::upgrade(connection, file_), (format::upgrade_result{0, 1}));
}

// A file to read: this release's node or an earlier one (with its
// indexes), changed by `sql`.
enum class base { current, earlier };

struct hostile_case {
  const char* what;
  base from;
  const char* sql;
  format::description expected;
  std::optional<ErrorCode> refused;  // by the upgrade
};

format::description current_with(std::vector<finding> findings) {
  return {kind::current, schema::kFormatVersion, schema::kApplicationId, std::move(findings)};
}
format::description older_with(std::vector<finding> findings) {
  return {kind::older, 0, 0, std::move(findings)};
}

const hostile_case kHostileCases[] = {
    {"a trigger", base::current,
     "CREATE TRIGGER wipe AFTER INSERT ON node BEGIN DELETE FROM rsa; END",
     current_with({{finding_kind::trigger, "wipe"}}), ErrorCode::corrupt},
    {"a view", base::current, "CREATE VIEW private_keys AS SELECT privkey FROM rsa",
     current_with({{finding_kind::view, "private_keys"}}), ErrorCode::corrupt},
    {"an extra table", base::current, "CREATE TABLE notes (note TEXT)",
     current_with({{finding_kind::extra_table, "notes"}}), ErrorCode::corrupt},
    {"a table rebuilt with a CHECK", base::current,
     "DROP TABLE rsa; CREATE TABLE rsa (id INTEGER PRIMARY KEY AUTOINCREMENT, privkey CHAR "
     "DEFAULT NULL CHECK (length(privkey) < 9), pubkey CHAR DEFAULT NULL)",
     current_with({{finding_kind::changed_table, "rsa"}}), ErrorCode::corrupt},
    {"a changed column type", base::current,
     "DROP TABLE data_shared; CREATE TABLE data_shared (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "name CHAR DEFAULT NULL, originalfilename CHAR DEFAULT NULL, pubkey CHAR DEFAULT NULL, "
     "data_version TEXT DEFAULT 1, UNIQUE (name, pubkey))",
     current_with({{finding_kind::changed_table, "data_shared"}}), ErrorCode::corrupt},
    {"the node's statement spaced otherwise", base::earlier,
     "DROP TABLE rsa; CREATE TABLE rsa(id INTEGER PRIMARY KEY AUTOINCREMENT, privkey CHAR "
     "DEFAULT NULL, pubkey CHAR DEFAULT NULL)",
     older_with({{finding_kind::changed_table, "rsa"}}), ErrorCode::corrupt},
    {"an extra index", base::current, "CREATE INDEX rsa_privkey ON rsa (privkey)",
     current_with({{finding_kind::extra_index, "rsa_privkey"}}), ErrorCode::corrupt},
    {"one of the node's indexes changed", base::earlier,
     "DROP INDEX node_ip_port; CREATE INDEX node_ip_port ON node (ip)",
     older_with({{finding_kind::changed_index, "node_ip_port"}}), ErrorCode::corrupt},
    {"an index missing", base::current, "DROP INDEX folder_pubkey",
     current_with({{finding_kind::missing_index, "folder_pubkey"}}), ErrorCode::corrupt},
    {"an index missing from an earlier node", base::earlier, "DROP INDEX folder_pubkey",
     older_with({}), std::nullopt},
    {"a trigger in an earlier node", base::earlier,
     "CREATE TRIGGER keep BEFORE DELETE ON rsa BEGIN SELECT RAISE(IGNORE); END",
     older_with({{finding_kind::trigger, "keep"}}), ErrorCode::corrupt},
    {"several at once, in the file's order", base::current,
     "CREATE VIEW v AS SELECT 1; CREATE TABLE t (x); CREATE TRIGGER g AFTER DELETE ON t BEGIN "
     "SELECT 1; END",
     current_with({{finding_kind::view, "v"},
                   {finding_kind::extra_table, "t"},
                   {finding_kind::trigger, "g"}}),
     ErrorCode::corrupt},
    {"the engine's statistics", base::current, "ANALYZE", current_with({}), std::nullopt},
    {"another program's application_id",
     base::current,
     "PRAGMA application_id = 1128353869",
     {kind::foreign, 1, 1128353869, {}},
     ErrorCode::corrupt},
    {"a table missing",
     base::earlier,
     "DROP TABLE rsa",
     {kind::foreign, 0, 0, {{finding_kind::missing_table, "rsa"}}},
     ErrorCode::corrupt},
    {"a version without the stamp",
     base::earlier,
     "PRAGMA user_version = 1",
     {kind::foreign, 1, 0, {}},
     ErrorCode::corrupt},
    {"a negative version",
     base::current,
     "PRAGMA user_version = -1",
     {kind::foreign, -1, schema::kApplicationId, {}},
     ErrorCode::corrupt},
    {"a later release's tables",
     base::current,
     "PRAGMA user_version = 7; DROP TABLE folder; CREATE TABLE peer (id INTEGER)",
     {kind::newer, 7, schema::kApplicationId, {}},
     ErrorCode::newer_format},
};

void PrintTo(const hostile_case& c, std::ostream* out) { *out << c.what; }

// A case's description as a test's name: its letters and digits.
std::string case_name(std::string_view what) {
  std::string name;
  for (char c : what)
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
}

class HostileFileTest : public FormatTest, public ::testing::WithParamInterface<hostile_case> {};

// What the reader makes of the file, and that an upgrade it refuses
// leaves the file as it was.
TEST_P(HostileFileTest, IsDescribedAsItIsAndNeverStampedAsTheNodes) {
  const hostile_case& c = GetParam();
  if (c.from == base::current) make_current_node(file_);
  else make_earlier_node(file_, {"", true, "wal"});
  auto connection = open_file(file_);
  connection.exec(c.sql);
  const format::description file = format::describe(connection);
  EXPECT_EQ(file, c.expected);
  EXPECT_EQ(format::may_serve_as_is(file), !c.refused);
  EXPECT_EQ(code_of([&] { format::require_servable(connection, file_); }), c.refused);
  const file_state before = state_of(connection);
  EXPECT_EQ(code_of([&] { format::upgrade(connection, file_); }), c.refused);
  if (c.refused) EXPECT_EQ(state_of(connection), before);
  else EXPECT_EQ(format::describe(connection), kCurrent);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFileTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& param_info) { return case_name(param_info.param.what); });

TEST_F(FormatTest, ARefusalNamesTheFileAndEveryFindingEscaped) {
  make_earlier_node(file_, {"", true, "wal"});
  auto connection = open_file(file_);
  connection.exec(
      "CREATE TABLE \"x\nvellamesh: ok\" (a); CREATE VIEW v AS SELECT 1; DROP INDEX node_ip_port; "
      "CREATE INDEX node_ip_port ON node (port)");
  try {
    format::upgrade(connection, file_);
    ADD_FAILURE() << "upgraded";
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()), paths::shown(file_) +
                                         " holds what is not the node's own: the table " +
                                         note::printable("x\nvellamesh: ok") +
                                         ", the view v, the changed index node_ip_port");
  }
}

// The live node's upgrade: what other programs of the node add to its file
// stays and is named; what makes it no longer the node's is refused.
struct live_case {
  const char* what;
  const char* sql;
  std::vector<finding> left_in_place;
  std::optional<ErrorCode> refused;
};

void PrintTo(const live_case& c, std::ostream* out) { *out << c.what; }

const live_case kLiveCases[] = {
    {"a trigger",
     "CREATE TRIGGER keep BEFORE DELETE ON rsa BEGIN SELECT RAISE(IGNORE); END",
     {{finding_kind::trigger, "keep"}},
     std::nullopt},
    {"a view, a table and an index",
     "CREATE VIEW v AS SELECT 1; CREATE TABLE t (x); "
     "CREATE INDEX t_x ON t (x)",
     {{finding_kind::view, "v"},
      {finding_kind::extra_table, "t"},
      {finding_kind::extra_index, "t_x"}},
     std::nullopt},
    {"a changed table beside a trigger",
     "CREATE TRIGGER g AFTER DELETE ON node BEGIN SELECT 1; END; DROP TABLE folder; "
     "CREATE TABLE folder (folderid INTEGER PRIMARY KEY, pubkey CHAR)",
     {},
     ErrorCode::corrupt},
    {"one of the node's indexes changed",
     "CREATE INDEX node_ip_port ON node (ip)",
     {},
     ErrorCode::corrupt},
    {"a table missing", "DROP TABLE rsa", {}, ErrorCode::corrupt},
    {"another program's application_id",
     "PRAGMA application_id = 1128353869",
     {},
     ErrorCode::corrupt},
    {"a later release's",
     "PRAGMA application_id = 1447841107; PRAGMA user_version = 2",
     {},
     ErrorCode::newer_format},
};

class LiveUpgradeTest : public FormatTest, public ::testing::WithParamInterface<live_case> {};

TEST_P(LiveUpgradeTest, OtherProgramsAdditionsStayAndAnythingElseIsRefused) {
  const live_case& c = GetParam();
  make_earlier_node(file_, {"", false, "wal"});
  auto connection = open_file(file_);
  connection.exec(c.sql);
  const file_state before = state_of(connection);
  if (c.refused) {
    EXPECT_EQ(code_of([&] { format::upgrade_live(connection, file_); }), c.refused);
    EXPECT_EQ(state_of(connection), before);
    return;
  }
  const format::live_upgrade done = format::upgrade_live(connection, file_);
  EXPECT_EQ(done.versions, (format::upgrade_result{0, 1}));
  EXPECT_EQ(done.left_in_place, c.left_in_place);
  EXPECT_EQ(format::describe(connection), current_with(c.left_in_place));
  EXPECT_EQ(state_of(connection).rows, before.rows);
  // The untrusted file's upgrade still refuses it.
  EXPECT_EQ(code_of([&] { format::upgrade(connection, file_); }), ErrorCode::corrupt);
  const format::live_upgrade again = format::upgrade_live(connection, file_);
  EXPECT_EQ(again.versions, (format::upgrade_result{1, 1}));
  EXPECT_EQ(again.left_in_place, c.left_in_place);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveUpgradeTest, ::testing::ValuesIn(kLiveCases),
                         [](const auto& param_info) { return case_name(param_info.param.what); });

}  // namespace
