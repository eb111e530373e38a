// What a program that uses the library can rely on: every failure is an
// exception it can catch (fatal conditions included), errors say what kind
// of failure they are, and with sinks set nothing reaches the process's
// standard output or standard error.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/openssl_handle.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/setup/address.h"
#include "vellamesh/store/database_query/database_query.h"
#include "vellamesh/store/generate_database.h"
#include "common/directory_lock.h"
#include "common/small_file.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
namespace fs = std::filesystem;
using common::ErrorCode;
using test_support::DatabaseTest;
using test_support::NodeTest;

// A program written against the names of an earlier release still builds,
// each old name standing for the type or value it was renamed to.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(std::is_same_v<common::CleansingAllocator<char>, common::cleansing_allocator<char>>);
static_assert(
    std::is_same_v<openssl_handle::Deleter<std::free>, openssl_handle::deleter<std::free>>);
static_assert(
    std::is_same_v<openssl_handle::Ptr<char, std::free>, openssl_handle::ptr<char, std::free>>);
static_assert(std::is_same_v<rsa_helper::PKeyPtr, rsa_helper::pkey_ptr>);
static_assert(std::is_same_v<rsa_helper::Key, rsa_helper::key>);
static_assert(std::is_same_v<rsa_helper::KeyPair, rsa_helper::key_pair>);
static_assert(std::is_same_v<address::LocalAddress, address::local_address>);
static_assert(std::is_same_v<dq::RsaHexKeys, dq::rsa_hex_keys>);
static_assert(std::is_same_v<db::SqliteCloser, db::sqlite_closer>);
static_assert(std::is_same_v<db::Connection, db::connection>);
static_assert(std::is_same_v<db::Transaction, db::transaction>);
static_assert(std::is_same_v<db::WriteTransaction, db::write_transaction>);
static_assert(std::is_same_v<db::NewDatabase, db::new_database>);
static_assert(std::is_same_v<db::WalSwitch, db::wal_switch>);
static_assert(db::wal_switch::kAlready == db::wal_switch::already &&
              db::wal_switch::kSwitched == db::wal_switch::switched &&
              db::wal_switch::kUnsupported == db::wal_switch::unsupported &&
              db::wal_switch::kLeftAlone == db::wal_switch::left_alone &&
              db::wal_switch::kBusy == db::wal_switch::busy);
#pragma GCC diagnostic pop

// The code of the common::Error that `fn` throws.
std::optional<ErrorCode> code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::Error& e) {
    return e.code();
  }
  return std::nullopt;
}

TEST_F(DatabaseTest, ErrorsCarryTheirCode) {
  const fs::path missing = node.work_dir() / "missing";
  fs::create_directory(node.work_dir() / "folder");
  struct test_case {
    const char* name;
    std::function<void()> fails;
    ErrorCode code;
  };
  const test_case cases[] = {
      {"a unique name taken",
       [] {
         db::insert("INSERT INTO data_owned (name) VALUES ('n')");
         db::insert("INSERT INTO data_owned (name) VALUES ('n')");
       },
       ErrorCode::constraint},
      {"no such table", [] { db::execute("SELECT * FROM no_such_table"); }, ErrorCode::other},
      {"a parameter missing", [] { db::execute("SELECT ?"); }, ErrorCode::bad_input},
      {"two statements", [] { db::execute("SELECT 1; SELECT 2"); }, ErrorCode::bad_input},
      {"a file that is missing", [&] { small_file::read(missing, "read"); }, ErrorCode::not_found},
      {"a file that is a folder", [&] { small_file::read(node.work_dir() / "folder", "read"); },
       ErrorCode::io},
      {"key hex that is not hexadecimal", [] { rsa_helper::parse_public_key_hex("zz"); },
       ErrorCode::bad_key},
      {"key hex of no key", [] { rsa_helper::parse_private_key_hex("00ff"); }, ErrorCode::bad_key},
      {"text that is not hexadecimal", [] { hex::decode("abc"); }, ErrorCode::bad_input},
      {"config.json missing", [] { dq::get_random_node_id(); }, ErrorCode::not_found},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(c.fails), c.code);
  }
}

// One code for a foreign file and a damaged database; the engine's own
// code tells them apart, and is 0 for a failure that is not the engine's.
TEST_F(NodeTest, ForeignFileAndDamagedDatabaseAreCorruptAsTheEngineTellsThem) {
  const auto engine_code_of = [](const std::function<void()>& fails) {
    try {
      fails();
    } catch (const common::Error& e) {
      EXPECT_EQ(e.code(), e.engine_code() == 0 ? ErrorCode::bad_input : ErrorCode::corrupt);
      return e.engine_code();
    }
    ADD_FAILURE() << "no error";
    return -1;
  };
  test_support::write_file(node.database_path(), std::string(4096, 'x'));
  EXPECT_EQ(engine_code_of([] { db::execute("SELECT * FROM node"); }), SQLITE_NOTADB);

  fs::remove(node.database_path());
  node.create_database();
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k')");
  const auto root_page = db::query_one("SELECT rootpage FROM sqlite_schema WHERE name = 'node'");
  std::string bytes = test_support::read_file(node.database_path());
  const auto at = static_cast<std::size_t>(std::get<std::int64_t>(*root_page) - 1) * 4096;
  bytes.replace(at, 4096, std::string(4096, '\xff'));
  test_support::write_file(node.database_path(), bytes);
  EXPECT_EQ(engine_code_of([] { db::execute("SELECT * FROM node"); }) & 0xff, SQLITE_CORRUPT);

  EXPECT_EQ(engine_code_of([] { hex::decode("abc"); }), 0);
}

// A lock not granted within the wait is busy, and worth another try; the
// wait is the connection's, made short here. In WAL mode only a writer
// waits for the writer.
TEST_F(DatabaseTest, LockNotGrantedIsBusyAndRetryable) {
  auto holder = db::get_connection();
  holder.exec("BEGIN EXCLUSIVE");
  auto waiter = db::get_connection();
  sqlite3_busy_timeout(waiter.handle(), 0);
  try {
    waiter.run("DELETE FROM node");
    FAIL() << "the lock was granted";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::busy);
    EXPECT_TRUE(e.retryable());
  }
  holder.exec("ROLLBACK");
  waiter.run("SELECT COUNT(*) FROM node");
}

// flock keeps out another open description of the folder, in this process
// too; no wait at all, so the first refusal gives up.
TEST_F(NodeTest, DirectoryHeldTooLongIsBusy) {
  const directory_lock::directory_locks held({node.work_dir()});
  const directory_lock::patience none{std::chrono::milliseconds{1'000},
                                      std::chrono::milliseconds{0}};
  EXPECT_EQ(code_of([&] { directory_lock::directory_locks again({node.work_dir()}, none); }),
            ErrorCode::busy);
}

// Standard output and standard error of the process sent to a file while
// it exists; what reached them is read when it goes.
class streams_to_file {
 public:
  explicit streams_to_file(const fs::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        saved_out_(::dup(1)),
        saved_err_(::dup(2)) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::dup2(fd_, 1);
    ::dup2(fd_, 2);
  }
  streams_to_file(const streams_to_file&) = delete;
  streams_to_file& operator=(const streams_to_file&) = delete;
  ~streams_to_file() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    ::close(fd_);
  }

 private:
  int fd_;
  int saved_out_;
  int saved_err_;
};

// The sinks of a test, restored to the streams when it ends.
class sinks {
 public:
  sinks() {
    console::set_sink([this](std::string_view line) { keep(console_, line); });
    note::set_sink([this](std::string_view line) { keep(notes_, line); });
  }
  sinks(const sinks&) = delete;
  sinks& operator=(const sinks&) = delete;
  ~sinks() {
    console::set_sink({});
    note::set_sink({});
  }
  std::vector<std::string> console() const {
    const std::lock_guard lock(mutex_);
    return console_;
  }
  std::vector<std::string> notes() const {
    const std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  void keep(std::vector<std::string>& lines, std::string_view line) {
    const std::lock_guard lock(mutex_);
    lines.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> console_;
  std::vector<std::string> notes_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every call that prints, and every fatal condition, under a program's
// general handler with the sinks set: the program goes on, its streams
// stay empty and the lines reach the sinks.
TEST_F(NodeTest, WithSinksSetNothingReachesTheStreamsAndNothingEndsTheProcess) {
  const fs::path streams = node.work_dir() / "streams";
  test_support::write_file(node.file("peer.key"), "peer-key");
  test_support::write_file(node.program_dir() / "vellamesh.db-journal", "stale");
  std::vector<int> statuses;
  int other_failures = 0;
  const auto attempt = [&](const std::function<void()>& call) {
    try {
      call();
    } catch (const common::FatalCondition& e) {
      statuses.push_back(e.status());
    } catch (const std::exception&) {
      ++other_failures;
    }
  };
  std::optional<sinks> set(std::in_place);
  {
    const streams_to_file redirected(streams);
    attempt([] { dq::get_nodes(); });            // -2
    attempt([] { db::get_connection(false); });  // a stale journal removed
    fs::remove(node.database_path());
    attempt([] { generate_database::create_software_database(); });
    attempt([] { generate_database::create_software_database(); });  // -1
    attempt([] { dq::get_rsa_keypair(false); });                     // -7
    attempt([] { dq::set_rsa(test_keys::rsa2048().private_key, test_keys::rsa2048().public_key); });
    attempt([] { dq::insert_node_from_key_file("peer.key", "peer", "10.0.0.2", "4002"); });
    attempt([] { dq::insert_data_owned("a", "a.txt"); });
    attempt([] { dq::insert_finger(1, 1); });
    attempt([] { dq::insert_finger(7, 1); });
    attempt([] { dq::get_finger_data(1); });
    attempt([] { dq::get_random_node_id(); });  // no config.json: an error
    fs::remove(node.database_path());
    fs::create_directory(node.database_path());
    attempt([] { db::get_connection(false); });  // -3
  }
  EXPECT_EQ(test_support::read_file(streams), "");
  EXPECT_EQ(statuses, (std::vector<int>{-2, -1, -7, -3}));
  EXPECT_EQ(other_failures, 1);
  const auto console = set->console();
  EXPECT_TRUE(contains(console, "Database created."));
  EXPECT_TRUE(contains(console, "#Error insert_finger() cannot find nodeid"));
  EXPECT_TRUE(contains(console, "Store the address"));
  EXPECT_TRUE(contains(console, "get_finger_data 1"));
  EXPECT_TRUE(contains(set->notes(),
                       "vellamesh: removed vellamesh.db-journal, left by a database that no "
                       "longer exists"));
  // The default streams are back.
  set.reset();
  EXPECT_EQ(test_support::capture_stdout([] { console::print("back"); }), "back\n");
}

// The database taken away while threads work on it: each thread meets the
// fatal condition as an exception of its own, and the process goes on. A
// connection opened just before the file went fails in the engine instead
// (it cannot make the write-ahead log of a file that is no longer there),
// as an io error.
TEST_F(DatabaseTest, DatabaseRemovedDuringAThreadedRunIsAnExceptionInEachThread) {
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.2', '4002', 'k')");
  constexpr int kThreads = 8;
  sinks set;
  std::atomic<int> started{0};
  std::atomic<int> fatal{0};
  std::atomic<int> vanished{0};
  std::atomic<int> other{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      bool counted = false;
      try {
        for (;;) {
          dq::get_nodes();
          dq::get_finger_data(1);  // a console line, into the sink
          if (!counted) started.fetch_add(1);
          counted = true;
        }
      } catch (const common::FatalCondition& e) {
        // Missing, or gone between the look and the opening.
        if (e.status() == common::kStatusDatabaseMissing ||
            e.status() == common::kStatusDatabaseUnopenable)
          fatal.fetch_add(1);
      } catch (const common::Error& e) {
        (e.code() == ErrorCode::io ? vanished : other).fetch_add(1);
      } catch (const std::exception&) {
        other.fetch_add(1);
      }
    });
  while (started.load() < kThreads) std::this_thread::yield();
  fs::rename(node.database_path(), node.work_dir() / "moved.db");
  threads.clear();
  EXPECT_EQ(fatal.load() + vanished.load() + other.load(), kThreads);
  EXPECT_EQ(fatal.load() + vanished.load(), kThreads)
      << other.load() << " threads met another failure first";
  EXPECT_GE(set.console().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
