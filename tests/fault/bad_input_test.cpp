// Bad inputs and what the tool makes of them: a clear error (one line,
// status 1, no crash, nothing changed, no secret printed) or, where the
// input is acceptable, the value as it stands.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/setup/address.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/keys.h"
#include "vellamesh/store/database_query/nodes.h"
#include "common/small_file.h"
#include "fault/harness.h"
#include "support/database_file.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
namespace fs = std::filesystem;
using fault::installation;
using test_support::run_outcome;
using test_support::write_file;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
  return bytes;
}

// Runs SQL on a database file by path, for setting up bad contents.
void sql(const fs::path& database, const std::string& statement,
         const std::vector<std::string>& texts = {}) {
  EXPECT_NO_THROW(test_support::query_file(database, statement, texts));
}

// The stored public keys of the node table, as bytes.
std::vector<std::string> node_keys(const fs::path& database) {
  std::vector<std::string> keys;
  for (const auto& row :
       test_support::query_file(database, "SELECT CAST(pubkey AS BLOB) FROM node ORDER BY id"))
    keys.push_back(row.at(0));
  return keys;
}

// A failed run: status 1, one "vellamesh: error:" line starting with
// `message` after that prefix, no signal.
void expect_clear_error(const run_outcome& outcome, const std::string& message) {
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
  ASSERT_EQ(outcome.err_lines().size(), 1u) << outcome.err;
  EXPECT_EQ(outcome.err_lines()[0].rfind("vellamesh: error: " + message, 0), 0u)
      << outcome.err_lines()[0];
}

// ---- config.json, for the operations that read it ----

struct config_case {
  const char* name;
  std::string contents;
  const char* error;  // the start of the message, or nullptr when accepted
  std::string ip = "1.2.3.4";
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<config_case> config_cases() {
  const std::string ok = R"({"ip": "1.2.3.4", "port": 5})";
  const std::string padding(small_file::kMaxBytes - 200, ' ');
  return {
      {"empty", "", "config.json is not valid JSON"},
      {"blank", " \n\t ", "config.json is not valid JSON"},
      {"not JSON", "ip = 1.2.3.4", "config.json is not valid JSON"},
      {"cut short", R"({"ip": "1.2.3.4", "po)", "config.json is not valid JSON"},
      {"an array", R"(["1.2.3.4", 5])", "config.json is not a JSON object"},
      {"a number", "16384", "config.json is not a JSON object"},
      {"a text", R"("1.2.3.4")", "config.json is not a JSON object"},
      {"null", "null", "config.json is not a JSON object"},
      {"no ip", R"({"port": 5})", "config.json has no \"ip\" member"},
      {"no port", R"({"ip": "1.2.3.4"})", "config.json has no \"port\" member"},
      {"ip a number", R"({"ip": 1234, "port": 5})", "config.json: \"ip\" must be text"},
      {"port true", R"({"ip": "1.2.3.4", "port": true})", "config.json: \"port\" must be a number"},
      {"port an object", R"({"ip": "1.2.3.4", "port": {}})",
       "config.json: \"port\" must be a number"},
      {"port out of range", R"({"ip": "1.2.3.4", "port": 1e400})", "config.json is not valid JSON"},
      {"huge", "{\"ip\": \"1.2.3.4\", \"port\": 5, \"x\": \"" + std::string(2 << 20, 'x') + "\"}",
       "cannot read config.json: larger than 1048576 bytes"},
      {"large but within bounds", "{\"ip\": \"1.2.3.4\", \"port\": 5}" + padding, nullptr},
      {"invalid UTF-8 in a text", "{\"ip\": \"1.2.3.\xff\", \"port\": 5}",
       "config.json is not valid JSON"},
      {"invalid UTF-8 outside texts", "{\"ip\": \"1.2.3.4\", \"port\": 5}\xc3",
       "config.json is not valid JSON"},
      {"overlong UTF-8", "{\"ip\": \"\xc0\xae\", \"port\": 5}", "config.json is not valid JSON"},
      {"lone surrogate escape", R"({"ip": "\ud800", "port": 5})", "config.json is not valid JSON"},
      {"NUL byte", std::string("{\"ip\": \"1.2.3.4\",\0 \"port\": 5}", 29),
       "config.json is not valid JSON"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + ok, nullptr},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + ok, "config.json is not valid JSON"},
      {"UTF-16 byte-order mark", "\xFF\xFE{\0\"\0}\0", "config.json is not valid JSON"},
      {"deeply nested", nested(100000), "config.json is not a JSON object"},
      {"deeply nested member", "{\"ip\": \"1.2.3.4\", \"port\": 5, \"x\": " + nested(100000) + "}",
       nullptr},
      {"ip twice", R"({"ip": "9.9.9.9", "ip": "1.2.3.4", "port": 5})", nullptr},
  };
}

class ConfigInputTest : public test_support::DatabaseTest {};

// A message of config_cases() as the reader gives it: config.json named
// by its absolute path.
std::string named(const char* error) {
  std::string message = error;
  const std::size_t at = message.find("config.json");
  return message.replace(at, std::strlen("config.json"),
                         (fs::current_path() / "config.json").string());
}

TEST_F(ConfigInputTest, EveryBadConfigurationFailsClearly) {
  const auto cases = config_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("config.json", c.contents);
    if (!c.error) {
      EXPECT_EQ(address::get_local_address().ip, c.ip);
      EXPECT_EQ(dq::get_random_node_id(false), std::nullopt);
      continue;
    }
    for (const auto& operation : {std::function<void()>([] { address::get_local_address(); }),
                                  std::function<void()>([] { dq::get_random_node_id(); })}) {
      try {
        operation();
        ADD_FAILURE() << "accepted";
      } catch (const common::Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(named(c.error))) << e.what();
      }
    }
  }
  RecordProperty("config_cases", static_cast<int>(cases.size()));
}

TEST_F(ConfigInputTest, WhatIsNoFileFailsWithoutWaiting) {
  const struct {
    const char* name;
    std::function<void()> make;
    const char* error;
  } cases[] = {
      {"missing", [] {}, "cannot read config.json: No such file or directory"},
      {"a directory", [] { fs::create_directory("config.json"); },
       "cannot read config.json: Is a directory"},
      // A FIFO without a writer would block a plain open for ever.
      {"a FIFO", [] { ::mkfifo("config.json", 0644); },
       "cannot read config.json: not a regular file"},
      {"a link to a device", [] { fs::create_symlink("/dev/zero", "config.json"); },
       "cannot read config.json: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("config.json");
    c.make();
    try {
      address::get_local_address();
      ADD_FAILURE() << "accepted";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.what(), named(c.error));
    }
  }
}

TEST(ConfigInputEndToEndTest, ARunLeavesABadConfigurationAlone) {
  // The initialisation sequence only tests that config.json exists; it
  // neither reads nor repairs it.
  installation node;
  test_support::copy_node(fault::prototype(), node);
  for (const auto& c : config_cases()) {
    SCOPED_TRACE(c.name);
    write_file(node.file("config.json"), c.contents);
    const run_outcome outcome = test_support::run_vellamesh(node);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(test_support::read_file(node.file("config.json")), c.contents);
  }
}

// ---- --test_add_node key files ----

struct key_file_case {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* error;                  // the start of the message, or nullptr when accepted
  std::optional<std::string> stored;  // the key then stored
};

TEST(KeyFileInputTest, RegistrationKeyFiles) {
  const std::string binary = random_bytes(3000, 7) + std::string("\r\n\0\r", 4);
  std::string binary_stored = binary;
  for (std::size_t i = 0; (i = binary_stored.find('\r', i)) != std::string::npos;) {
    const bool crlf = i + 1 < binary_stored.size() && binary_stored[i + 1] == '\n';
    binary_stored.replace(i, crlf ? 2 : 1, "\n");
    ++i;
  }
  const key_file_case cases[] = {
      {"missing", [](const fs::path&) {},
       "cannot read key file \"peer.key\": No such file or directory", std::nullopt},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); },
       "cannot read key file \"peer.key\": Is a directory", std::nullopt},
      {"a FIFO", [](const fs::path& f) { ::mkfifo(f.c_str(), 0644); },
       "cannot read key file \"peer.key\": not a regular file", std::nullopt},
      {"a link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "cannot read key file \"peer.key\": not a regular file", std::nullopt},
      {"huge", [](const fs::path& f) { write_file(f, std::string(3 << 20, 'a')); },
       "cannot read key file \"peer.key\": larger than 1048576 bytes", std::nullopt},
      // The registry does not check keys: what the file holds is the key.
      {"empty", [](const fs::path& f) { write_file(f, ""); }, nullptr, std::string()},
      {"binary", [&](const fs::path& f) { write_file(f, binary); }, nullptr, binary_stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installation node;
    test_support::copy_node(fault::prototype(), node);
    c.make(node.file("peer.key"));
    const auto before = test_support::snapshot(node);
    const run_outcome outcome = test_support::run_vellamesh(
        node, {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"});
    if (c.error) {
      // The key file is named by its absolute path.
      std::string error = c.error;
      const std::string relative = "\"peer.key\"";
      if (const auto at = error.find(relative); at != std::string::npos)
        error.replace(at, relative.size(),
                      "\"" + (fs::canonical(node.work_dir()) / "peer.key").string() + "\"");
      expect_clear_error(outcome, error);
      EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
    } else {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(node_keys(node.database_path()), std::vector<std::string>{*c.stored});
    }
  }
}

// ---- vellamesh.db ----

struct database_case {
  const char* name;
  std::function<void(const installation&)> make;  // replaces the prototype's database
  std::vector<std::string> args;
  int status;
  const char* error;  // the start of the message (status 1), or stdout's last line (253)
  // Whether the run leaves an empty -wal and a -shm: a connection that may
  // only read a database in WAL mode makes them and cannot remove them.
  bool read_only = false;
};

void copy_database_part(const installation& node, std::size_t bytes) {
  const std::string whole = test_support::read_file(fault::prototype().database_path());
  write_file(node.database_path(), whole.substr(0, std::min(bytes, whole.size())));
}

TEST(DatabaseInputTest, BadDatabaseFiles) {
  const std::vector<std::string> registration = {"--test_add_node", "peer.key", "p", "10.0.0.7",
                                                 "17001"};
  const auto read_only = [](const installation& node) {
    fs::permissions(node.database_path(), fs::perms(0444));
  };
  const database_case cases[] = {
      {"zero bytes",
       [](const installation& n) { write_file(n.database_path(), ""); },
       {},
       1,
       "{db} is not a node's database (it has none of the node's tables); move it away"},
      {"random bytes",
       [](const installation& n) { write_file(n.database_path(), random_bytes(8192, 3)); },
       {},
       1,
       "{db} is not a node's database (it is not an SQLite database)"},
      {"SQLite without the tables",
       [](const installation& n) {
         fs::remove(n.database_path());
         sql(n.database_path(), "CREATE TABLE other (x)");
       },
       {},
       1,
       "{db} is not a node's database (it has none of the node's tables)"},
      {"cut short",
       [](const installation& n) { copy_database_part(n, 4096 * 3); },
       {},
       1,
       "database error: database disk image is malformed"},
      {"a directory",
       [](const installation& n) {
         fs::remove(n.database_path());
         fs::create_directory(n.database_path());
       },
       {},
       253,
       "unable to open database file"},
      {"read-only, second run", read_only, {}, 0, nullptr, true},
      {"read-only, registration", read_only, registration, 1,
       "database error: attempt to write a readonly database", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installation node;
    test_support::copy_node(fault::prototype(), node);
    write_file(node.file("peer.key"), "3082");
    c.make(node);
    node.give_away();
    const auto before = test_support::snapshot(node);
    auto launch = node.tool(c.args);
    launch.unprivileged = true;
    const run_outcome outcome = test_support::run(launch);
    if (c.status == 1) {
      // A file that is not a node's database is named by its absolute path.
      std::string error = c.error;
      if (error.starts_with("{db}"))
        error.replace(0, 4, fs::canonical(node.database_path()).string());
      expect_clear_error(outcome, error);
    } else {
      EXPECT_EQ(outcome.status, c.status) << outcome.err;
      if (c.error) {
        EXPECT_EQ(outcome.out_lines().back(), c.error);
      }
    }
    std::vector<std::string> changes;
    if (c.read_only) {
      changes = {"added " + node.database_path().string() + "-shm",
                 "added " + node.database_path().string() + "-wal"};
      EXPECT_EQ(fs::file_size(node.database_path().string() + "-wal"), 0u);
    }
    EXPECT_EQ(test_support::changes_since(node, before), changes) << "a file was changed";
  }
}

// A symbolic link in the database's place whose target is missing: the
// whole database is made at the target (an operator may keep it on another
// disk), or, where none can be made there, the run fails and makes nothing;
// never a file without its tables.
struct database_link_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>>
      links;  // (link, target), under the node's folder
  bool made;  // whether the database is made at the end of the links
};

TEST(DatabaseInputTest, LinksInTheDatabasesPlace) {
  const database_link_case cases[] = {
      {"a link to a missing file in another folder",
       {{"program/vellamesh.db", "../elsewhere/node.db"}},
       true},
      {"a chain of links to a missing file",
       {{"program/vellamesh.db", "../elsewhere/hop.db"}, {"elsewhere/hop.db", "node.db"}},
       true},
      {"a link into a missing folder", {{"program/vellamesh.db", "../nowhere/node.db"}}, false},
      {"a link to itself", {{"program/vellamesh.db", "vellamesh.db"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installation node;
    const fs::path root = node.program_dir().parent_path();
    fs::create_directory(root / "elsewhere");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, root / link);
    for (int run = 0; run < 2; ++run) {
      const run_outcome outcome = test_support::run_vellamesh(node);
      EXPECT_EQ(outcome.status, c.made ? 0 : 253) << outcome.err;
      if (!c.made) {
        EXPECT_EQ(outcome.out_lines().back(), "unable to open database file");
      }
    }
    EXPECT_TRUE(fs::is_symlink(node.database_path())) << "the link was replaced";
    const auto state = fault::read_state(node);
    if (c.made) {
      fault::expect_initialised(state, c.name);
      EXPECT_TRUE(fs::is_regular_file(root / "elsewhere" / "node.db"));
      EXPECT_EQ(fs::status(root / "elsewhere" / "node.db").permissions(), fs::perms(0600));
    } else {
      EXPECT_FALSE(state.database);
      EXPECT_EQ(state.program_files, (std::vector<std::string>{"vellamesh", "vellamesh.db"}));
      EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
      EXPECT_FALSE(fs::exists(root / "nowhere"));
    }
  }
}

// ---- stored key pair ----

struct stored_key_case {
  const char* name;
  const char* column;     // "privkey" or "pubkey"
  std::string value_sql;  // the value to store, as SQL with ? for `text`
  std::string text;
  const char* error;  // the start of the message, or nullptr when accepted
};

TEST(StoredKeyInputTest, MalformedStoredKeys) {
  const auto stored = fault::read_state(fault::prototype());
  const std::string prv = stored.pairs.at(0).first;
  const std::string pub = stored.pairs.at(0).second;
  std::string upper = prv;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string flipped = prv;
  flipped[prv.size() / 2] = flipped[prv.size() / 2] == '0' ? '1' : '0';
  const stored_key_case cases[] = {
      {"private key not hex", "privkey", "?", "zz" + prv.substr(2),
       "private key hex is not hexadecimal: bad character at offset 0"},
      {"private key of odd length", "privkey", "?", prv.substr(1),
       "private key hex is not hexadecimal: odd length"},
      {"private key cut short", "privkey", "?", prv.substr(0, prv.size() / 4 * 2),
       "cannot parse RSA private key"},
      {"private key with bytes after it", "privkey", "?", prv + "00",
       "cannot parse RSA private key: 1 trailing bytes"},
      {"private key with a changed digit", "privkey", "?", flipped, "cannot parse RSA private key"},
      {"private key empty", "privkey", "?", "", "cannot parse RSA private key"},
      {"private key holds a public key", "privkey", "?", pub, "cannot parse RSA private key"},
      {"private key a BLOB", "privkey", "CAST(? AS BLOB)", prv,
       "stored private key is a BLOB, expected text"},
      {"private key a number", "privkey", "7", "",
       "private key hex is not hexadecimal: odd length 1"},
      {"public key missing", "pubkey", "NULL", "",
       "the key pair stored in {db} lacks its public key (the first row of the rsa table has a "
       "private key and a NULL pubkey); nothing was generated or changed"},
      {"public key not hex", "pubkey", "?", pub.substr(0, 10) + "g" + pub.substr(11),
       "public key hex is not hexadecimal: bad character at offset 10"},
      {"public key holds a private key", "pubkey", "?", prv, "cannot parse RSA public key"},
      {"private key in capitals", "privkey", "?", upper, nullptr},
  };
  std::vector<std::function<void()>> runs;
  for (const auto& c : cases)
    runs.emplace_back([&c, &prv] {
      SCOPED_TRACE(c.name);
      installation node;
      test_support::copy_node(fault::prototype(), node);
      const std::string value = c.value_sql;
      sql(node.database_path(), std::string("UPDATE rsa SET ") + c.column + " = " + value,
          value.find('?') != std::string::npos ? std::vector<std::string>{c.text}
                                               : std::vector<std::string>{});
      const auto before = test_support::snapshot(node);
      const run_outcome outcome = test_support::run_vellamesh(node);
      if (c.error) {
        std::string error = c.error;
        if (const auto at = error.find("{db}"); at != std::string::npos)
          error.replace(at, 4, fs::canonical(node.database_path()).string());
        expect_clear_error(outcome, error);
      } else {
        EXPECT_EQ(outcome.status, 0) << outcome.err;
      }
      EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
      // No part of the private key reaches the console.
      for (std::size_t at = 0; at + 32 <= prv.size(); at += 32) {
        const std::string part = prv.substr(at, 32);
        EXPECT_EQ(outcome.out.find(part), std::string::npos) << "stdout shows the private key";
        EXPECT_EQ(outcome.err.find(part), std::string::npos) << "stderr shows the private key";
      }
    });
  fault::run_side_by_side(runs);
}

// ---- a data item's stored AES key and IV ----

class StoredCipherKeyTest : public test_support::DatabaseTest {};

TEST_F(StoredCipherKeyTest, MalformedKeyOrIvFailsThePlacementClearly) {
  const auto& keys = test_keys::rsa2048();
  test_support::capture_stdout([&] { dq::set_rsa(keys.private_key, keys.public_key); });
  db::insert("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.7', '17001', 'k')");
  const std::string key32(64, 'a'), iv16(32, 'b');
  const struct {
    const char* name;
    std::optional<std::string> key, iv;
    const char* error;  // a part of the message, or nullptr when no address is added quietly
  } cases[] = {
      {"key not hex", "xyz" + key32.substr(3), iv16, "AES key of data id"},
      {"key of odd length", key32.substr(1), iv16, "AES key of data id"},
      {"key of 15 bytes", std::string(30, 'a'), iv16, "AES key must be 16, 24 or 32 bytes"},
      {"key of 33 bytes", std::string(66, 'a'), iv16, "AES key must be 16, 24 or 32 bytes"},
      {"iv not hex", key32, "zz" + iv16.substr(2), "AES iv of data id"},
      {"iv of odd length", key32, iv16.substr(1), "AES iv of data id"},
      {"iv empty", key32, std::string(), "AES IV is missing"},
      {"iv missing", key32, std::nullopt, "AES IV is missing"},
      {"iv of 17 bytes", key32, "01" + iv16, "does not fit a 128-bit counter"},
      {"key empty", std::string(), iv16, nullptr},
  };
  std::int64_t dataid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = [](const std::optional<std::string>& v) -> common::Value {
      if (!v) return std::monostate{};
      return *v;
    };
    db::insert("INSERT INTO data_owned (name, originalfilename, key, iv) VALUES (?, 'f', ?, ?)",
               {std::string(c.name), text(c.key), text(c.iv)});
    ++dataid;
    const auto addresses = db::query_one("SELECT COUNT(*) FROM address");
    ::testing::internal::CaptureStdout();
    try {
      dq::insert_finger(1, dataid);
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(c.error, nullptr) << "accepted";
    } catch (const common::Error& e) {
      ::testing::internal::GetCapturedStdout();
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(key32), std::string::npos) << "the key is shown";
    }
    EXPECT_EQ(db::query_one("SELECT COUNT(*) FROM address"), addresses) << "an address was added";
    EXPECT_EQ(dq::get_number_of_fingers(dataid), 1);  // the finger row stays
  }
}

}  // namespace
