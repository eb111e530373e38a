// The node handle as a network service holds it: opened on a folder,
// driven from many threads and beside other programs, and never led onto
// another file than the one at the database's path.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/node.h"
#include "vellamesh/store/database_query/database_query.h"
#include "vellamesh/store/locator.h"
#include "store/source.h"
#include "support/process.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
namespace fs = std::filesystem;
using common::ErrorCode;
using test_support::seconds;
using test_support::temp_node;

std::string peer_key() { return rsa_helper::public_key_hex(test_keys::other2048().public_key); }

// The code of the common::Error that `fn` throws.
std::optional<ErrorCode> code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::Error& e) {
    return e.code();
  }
  return std::nullopt;
}

// A node's folder with its database, key pair and one owned item (id 1),
// made through the free calls; the process is left as it was.
void make_node(temp_node& node) {
  node.activate();
  node.create_database();
  test_support::capture_stdout(
      [] { dq::set_rsa(test_keys::rsa2048().private_key, test_keys::rsa2048().public_key); });
  dq::insert_data_owned("item", "item.txt");
  node.deactivate();
}

// One statement's single value on the database at `file`, on a connection
// of its own.
std::int64_t count_in(const fs::path& file, const std::string& query) {
  return common::as_integer(*db::query_one(db::source{file, "", nullptr}, query), "count");
}

// The rows of `table` on the database at `file`.
std::int64_t rows_in(const fs::path& file, const std::string& table) {
  return count_in(file, "SELECT COUNT(*) FROM " + table);
}

class NodeHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_node(first);
    make_node(second);
    // The process's own program directory and working directory are
    // another node's, which no handle may use.
    elsewhere.activate();
  }

  temp_node first{false};
  temp_node second{false};
  temp_node elsewhere{false};
};

TEST(NodeOpenTest, AFolderWithoutANodeIsNotFoundAndStaysEmpty) {
  const test_support::temp_directory empty;
  EXPECT_EQ(code_of([&] { node::open(empty.path()); }), ErrorCode::not_found);
  EXPECT_EQ(code_of([&] { node::open(empty.path() / "missing"); }), ErrorCode::not_found);
  EXPECT_TRUE(fs::is_empty(empty.path()));
  test_support::write_file(empty.path() / "vellamesh.db", std::string(4096, 'x'));
  EXPECT_EQ(code_of([&] { node::open(empty.path()); }), ErrorCode::corrupt);
}

TEST_F(NodeHandleTest, PathsAreTheFoldersWhateverTheWorkingDirectory) {
  const node handle = node::open(first.program_dir());
  EXPECT_EQ(handle.database_file(), first.program_dir() / "vellamesh.db");
  EXPECT_EQ(handle.config_file(), first.program_dir() / "config.json");
  node_options options;
  options.config_file = "etc/node.json";
  EXPECT_EQ(node::open(first.program_dir(), options).config_file(),
            first.program_dir() / "etc/node.json");
  test_support::write_file(first.program_dir() / "config.json",
                           R"({"ip": "10.0.0.1", "port": 17001})");
  const auto self = handle.register_peer(peer_key(), "10.0.0.1", "17001");
  handle.update_node_quality(self.id, true);
  EXPECT_EQ(handle.random_node_id(), std::nullopt) << "the node itself is no peer";
}

TEST_F(NodeHandleTest, PeerThatIsNoPublicKeyOrHasControlCharactersIsRefused) {
  const node handle = node::open(first.program_dir());
  const std::string key = peer_key();
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const common::SecretString private_hex =
      rsa_helper::private_key_hex(test_keys::rsa2048().private_key);
  const struct {
    const char* what;
    std::string key, ip, port;
    ErrorCode code;
  } cases[] = {
      {"a private key",
       {private_hex.begin(), private_hex.end()},
       "10.0.0.2",
       "1",
       ErrorCode::bad_key},
      {"a public key whose modulus is a private key",
       [] {
         const auto der = rsa_helper::key_der(test_keys::rsa2048().private_key);
         return rsa_helper::public_key_hex(test_keys::public_key_of_modulus(
             {reinterpret_cast<const char*>(der.data()), der.size()}));
       }(),
       "10.0.0.2", "1", ErrorCode::bad_key},
      {"no hexadecimal", "peer-key", "10.0.0.2", "1", ErrorCode::bad_key},
      {"no key at all", "", "10.0.0.2", "1", ErrorCode::bad_key},
      {"uppercase key hex", upper, "10.0.0.2", "1", ErrorCode::bad_key},
      {"a line end after the key", key + "\n", "10.0.0.2", "1", ErrorCode::bad_key},
      {"a line feed in the ip", key, "10.0.0.2\n", "1", ErrorCode::bad_input},
      {"a tab in the port", key, "10.0.0.2", "1\t", ErrorCode::bad_input},
      {"a delete in the ip", key, "10.0.0.2\x7f", "1", ErrorCode::bad_input},
      {"a left-to-right mark in the ip", key, "10.0.0.2\xe2\x80\x8e", "1", ErrorCode::bad_input},
      {"a right-to-left mark in the port", key, "10.0.0.2",
       "\xe2\x80\x8f"
       "1",
       ErrorCode::bad_input},
      {"an Arabic letter mark in the ip", key,
       "\xd8\x9c"
       "10.0.0.2",
       "1", ErrorCode::bad_input},
      {"a line separator in the ip", key, "10.0.0.2\xe2\x80\xa8", "1", ErrorCode::bad_input},
      {"a paragraph separator in the port", key, "10.0.0.2", "1\xe2\x80\xa9", ErrorCode::bad_input},
      {"a zero-width space in the ip", key, "10.0\xe2\x80\x8b.0.2", "1", ErrorCode::bad_input},
      {"a zero-width no-break space in the port", key, "10.0.0.2",
       "\xef\xbb\xbf"
       "1",
       ErrorCode::bad_input},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(code_of([&] { handle.register_peer(c.key, c.ip, c.port); }), c.code);
  }
  EXPECT_TRUE(handle.nodes().empty());
  const auto added = handle.register_peer(key, "10.0.0.2", "1");
  const auto again = handle.register_peer(key, "10.0.0.2", "1");
  EXPECT_FALSE(added.existed);
  EXPECT_TRUE(again.existed);
  EXPECT_EQ(again.id, added.id);
  // Letters of other scripts are no controls.
  for (const std::string ip : {"caf\xc3\xa9.example", "\xd1\x83\xd0\xb7\xd0\xb5\xd0\xbb.example",
                               "\xe7\xaf\x80\xe7\x82\xb9.example"}) {
    SCOPED_TRACE(ip);
    EXPECT_FALSE(handle.register_peer(key, ip, "1").existed);
  }
  EXPECT_EQ(handle.nodes().size(), 4u);
}

// Two nodes, eight threads on each: every row in its own node's database.
TEST_F(NodeHandleTest, TwoNodesFromManyThreadsKeepTheirRowsApart) {
  constexpr int kThreads = 8;
  constexpr int kPeersEach = 6;
  const node nodes[] = {node::open(first.program_dir()), node::open(second.program_dir())};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int n = 0; n < 2; ++n)
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, n, t] {
        try {
          const node& handle = nodes[n];
          for (int i = 0; i < kPeersEach; ++i) {
            const std::string ip =
                std::to_string(n) + "." + std::to_string(t) + "." + std::to_string(i);
            const auto peer = handle.register_peer(peer_key(), ip, "17001");
            const auto finger = handle.place_finger(peer.id, 1);
            if (handle.node_data(peer.id)->ip != ip || finger == 0) failures.fetch_add(1);
          }
          handle.add_owned_item("item-" + std::to_string(t), "f");
        } catch (const std::exception&) {
          failures.fetch_add(1);
        }
      });
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  for (int n = 0; n < 2; ++n) {
    const fs::path file = nodes[n].database_file();
    SCOPED_TRACE(file.string());
    const std::string own = std::to_string(n) + ".%";
    EXPECT_EQ(rows_in(file, "node"), kThreads * kPeersEach);
    EXPECT_EQ(count_in(file, "SELECT COUNT(*) FROM node WHERE ip LIKE '" + own + "'"),
              kThreads * kPeersEach);
    EXPECT_EQ(rows_in(file, "finger"), kThreads * kPeersEach);
    EXPECT_EQ(rows_in(file, "address"), kThreads * kPeersEach);
    EXPECT_EQ(rows_in(file, "data_owned"), 1 + kThreads);
    EXPECT_EQ(nodes[n].address_records(1).size(), std::size_t{kThreads * kPeersEach});
  }
  EXPECT_FALSE(fs::exists(elsewhere.database_path()));
}

// Registrations and placements of the same peers from threads of this
// process and from another process, all at once: one row each.
TEST_F(NodeHandleTest, RacingRegistrationsAndPlacementsLeaveOneRowEach) {
  constexpr int kThreads = 8;
  constexpr int kPeers = 12;
  const fs::path folder = first.program_dir();
  test_support::launch launch;
  launch.exe = VELLAMESH_NODE_WORKER;
  launch.args = {folder.string(), std::to_string(kPeers), peer_key()};
  std::vector<std::unique_ptr<test_support::process>> workers;
  for (int w = 0; w < 2; ++w) workers.push_back(std::make_unique<test_support::process>(launch));
  for (auto& worker : workers) ASSERT_TRUE(worker->wait_for_line("ready", seconds(60)));

  const node handle = node::open(folder);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      try {
        for (int i = 0; i < kPeers; ++i) {
          const auto peer =
              handle.register_peer(peer_key(), "10.1.0." + std::to_string(i), "17001");
          handle.place_finger(peer.id, 1);
        }
      } catch (const std::exception&) {
        failures.fetch_add(1);
      }
    });
  test_support::write_file(folder / "go", "");
  go.store(true);
  threads.clear();
  for (auto& worker : workers) {
    const auto outcome = worker->wait();
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  }
  EXPECT_EQ(failures.load(), 0);
  const fs::path file = handle.database_file();
  EXPECT_EQ(rows_in(file, "node"), kPeers);
  EXPECT_EQ(rows_in(file, "finger"), kPeers);
  EXPECT_EQ(rows_in(file, "address"), kPeers);
  fs::remove(folder / "go");
}

// The database replaced under eight threads of kept connections (another
// node's database renamed over it), then brought back: the calls fail with
// codes or go to the file at the path when they begin, never to the one
// that left it, and nothing crashes.
TEST_F(NodeHandleTest, ReplacedDatabaseIsNeverWrittenThroughKeptConnections) {
  constexpr int kThreads = 8;
  const fs::path database = first.database_path();
  const fs::path kept_first = first.program_dir() / "first.db";
  const fs::path kept_second = second.program_dir() / "second.db";
  ASSERT_EQ(::link(database.c_str(), kept_first.c_str()), 0);
  ASSERT_EQ(::link(second.database_path().c_str(), kept_second.c_str()), 0);
  node_options quick;
  quick.busy_timeout = std::chrono::milliseconds(200);
  const node handle = node::open(first.program_dir(), quick);

  std::atomic<int> phase{0};  // 0: first's file, 1: second's, 2: first's again
  std::atomic<long> calls[3] = {0, 0, 0};
  std::atomic<bool> stop{false};
  std::atomic<int> uncoded{0};
  std::mutex mutex;
  std::set<ErrorCode> codes;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (long i = 0; !stop.load(); ++i) {
        const int now = phase.load();
        try {
          handle.register_peer(peer_key(), "p" + std::to_string(now) + "." + std::to_string(t),
                               std::to_string(i));
          handle.nodes();
        } catch (const common::Error& e) {
          const std::lock_guard lock(mutex);
          codes.insert(e.code());
        } catch (...) {
          uncoded.fetch_add(1);
        }
        calls[now].fetch_add(1);
      }
    });
  const auto wait_for_calls = [&](int in_phase) {
    while (calls[in_phase].load() < 4 * kThreads) std::this_thread::yield();
  };
  // The rows of the calls that began in a phase (labelled before they
  // began), in a file.
  const auto began_in = [](const fs::path& file, int in_phase) {
    return count_in(
        file, "SELECT COUNT(*) FROM node WHERE ip LIKE 'p" + std::to_string(in_phase) + ".%'");
  };
  wait_for_calls(0);
  fs::rename(kept_second, database);
  phase.store(1);
  wait_for_calls(1);
  // first's file, out of the path now, took nothing of what began since.
  EXPECT_EQ(began_in(kept_first, 1), 0);
  fs::rename(kept_first, database);
  phase.store(2);
  wait_for_calls(2);
  stop.store(true);
  threads.clear();

  EXPECT_EQ(uncoded.load(), 0);
  for (const ErrorCode code : codes) EXPECT_EQ(code, ErrorCode::busy) << common::to_string(code);
  EXPECT_GT(began_in(second.database_path(), 1), 0);
  EXPECT_EQ(began_in(second.database_path(), 2), 0);
  EXPECT_GT(began_in(database, 2), 0);
  EXPECT_EQ(
      *db::query_one(db::source{second.database_path(), "", nullptr}, "PRAGMA integrity_check"),
      common::Value(std::string("ok")));
  EXPECT_EQ(*db::query_one(db::source{database, "", nullptr}, "PRAGMA integrity_check"),
            common::Value(std::string("ok")));
}

// A batch: its writes commit together when its work returns, are seen by
// the handle's calls inside it and by no other connection until then, and
// are gone when the work throws, whose exception reaches the caller as it
// was thrown.
TEST_F(NodeHandleTest, ABatchCommitsAllItsWritesOrNone) {
  constexpr int kPeers = 20;
  const node handle = node::open(first.program_dir());
  const fs::path file = handle.database_file();
  const auto nodes_before = rows_in(file, "node");
  struct not_an_error {};
  EXPECT_THROW(handle.batch([&](const node& inside) {
    for (int i = 0; i < kPeers; ++i)
      inside.register_peer(peer_key(), "10.2.0." + std::to_string(i), "17001");
    throw not_an_error{};
  }),
               not_an_error);
  EXPECT_EQ(rows_in(file, "node"), nodes_before);

  std::vector<std::int64_t> fingers;
  handle.batch([&](const node& inside) {
    for (int i = 0; i < kPeers; ++i) {
      const auto peer = inside.register_peer(peer_key(), "10.2.0." + std::to_string(i), "17001");
      fingers.push_back(inside.place_finger(peer.id, 1));
    }
    // Seen inside, through the handle itself as well; not yet outside.
    EXPECT_EQ(static_cast<std::int64_t>(handle.nodes().size()), nodes_before + kPeers);
    EXPECT_EQ(handle.address_records(1).size(), static_cast<std::size_t>(kPeers));
    EXPECT_EQ(rows_in(file, "node"), nodes_before);
    EXPECT_EQ(rows_in(file, "finger"), 0);
  });
  EXPECT_EQ(rows_in(file, "node"), nodes_before + kPeers);
  EXPECT_EQ(rows_in(file, "finger"), kPeers);
  EXPECT_EQ(rows_in(file, "address"), kPeers);
  EXPECT_EQ(std::set<std::int64_t>(fingers.begin(), fingers.end()).size(),
            static_cast<std::size_t>(kPeers));
}

// A batch inside a batch is a part of it: the inner one's failure, caught
// by the outer work, takes back the inner writes alone. Backup and check
// are refused inside, having done nothing; the batch goes on.
TEST_F(NodeHandleTest, ABatchInsideABatchFailsAloneAndBackupIsRefusedInside) {
  const node handle = node::open(first.program_dir());
  const fs::path copy = first.program_dir().parent_path() / "copy.db";
  handle.batch([&](const node& inside) {
    inside.register_peer(peer_key(), "10.3.0.1", "17001");
    EXPECT_THROW(inside.batch([](const node& innermost) {
      innermost.register_peer(peer_key(), "10.3.0.2", "17001");
      throw common::Error("given up", ErrorCode::other);
    }),
                 common::Error);
    EXPECT_EQ(code_of([&] { inside.backup(copy); }), ErrorCode::bad_input);
    EXPECT_EQ(code_of([&] { inside.check(); }), ErrorCode::bad_input);
    inside.batch(
        [](const node& innermost) { innermost.register_peer(peer_key(), "10.3.0.3", "17001"); });
  });
  const fs::path file = handle.database_file();
  EXPECT_EQ(count_in(file, "SELECT COUNT(*) FROM node WHERE ip LIKE '10.3.0.%'"), 2);
  EXPECT_EQ(count_in(file, "SELECT COUNT(*) FROM node WHERE ip = '10.3.0.2'"), 0);
  EXPECT_FALSE(fs::exists(copy));
  handle.backup(copy);
  EXPECT_EQ(count_in(copy, "SELECT COUNT(*) FROM node WHERE ip LIKE '10.3.0.%'"), 2);
}

// A batch's calls from another thread are not part of it: they see its
// writes only once it has committed (a read does not wait for its lock).
TEST_F(NodeHandleTest, AnotherThreadsCallsAreNotPartOfTheBatch) {
  const node handle = node::open(first.program_dir());
  std::size_t inside_seen = 0;
  std::size_t outside_seen = 0;
  handle.batch([&](const node& inside) {
    inside.register_peer(peer_key(), "10.4.0.1", "17001");
    inside_seen = inside.nodes().size();
    std::jthread([&] { outside_seen = handle.nodes().size(); }).join();
  });
  EXPECT_EQ(outside_seen + 1, inside_seen);
  EXPECT_TRUE(handle.register_peer(peer_key(), "10.4.0.1", "17001").existed);
  EXPECT_EQ(handle.nodes().size(), inside_seen);
}

// A console sink that moves the program directory while a free call runs
// (insert_finger opens four connections) cannot split the call: all of it
// lands in the node it began on.
TEST_F(NodeHandleTest, ProgramDirectoryMovedDuringAFreeCallDoesNotSplitIt) {
  elsewhere.deactivate();
  first.activate();
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.9', '17001', 'k')");
  const fs::path other = second.program_dir();
  console::set_sink([&other](std::string_view) { locator::set_program_directory(other); });
  dq::insert_finger(1, 1);
  console::set_sink({});
  locator::set_program_directory(first.program_dir());
  EXPECT_EQ(rows_in(first.database_path(), "finger"), 1);
  EXPECT_EQ(rows_in(first.database_path(), "address"), 1);
  EXPECT_EQ(rows_in(second.database_path(), "address"), 0);
}

TEST_F(NodeHandleTest, CheckFindsWhatVellameshKeyCheckFinds) {
  const node handle = node::open(first.program_dir());
  fs::permissions(handle.database_file(), fs::perms::owner_read | fs::perms::owner_write);
  const fs::path secret = first.program_dir() / "secret_key";
  const fs::path pub = first.program_dir() / "public_key";
  const auto& pair = test_keys::rsa2048();
  test_support::write_file(secret, test_keys::secret_hex(pair));
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  test_support::write_file(pub, rsa_helper::public_key_hex(pair.public_key));
  EXPECT_TRUE(handle.check().empty());
  test_support::write_file(pub, rsa_helper::public_key_hex(test_keys::other2048().public_key));
  auto problems = handle.check();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].text, pub.string() + " holds another key than the node's pair");
  test_support::write_file(pub, "another key");
  problems = handle.check();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].text, pub.string() + " holds no key");
}

}  // namespace
