// Cost of placing a finger under the node's 4096-bit key, beside the work a
// placement cannot avoid: one RSA private-key operation (compare `openssl
// speed rsa4096`, which reuses one key object) and two committed single-row
// inserts on the same disk.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "cryptography/rsa_helper.h"
#include "store/database_connection.h"
#include "store/database_query/fingers.h"
#include "store/database_query/keys.h"
#include "store/generate_database.h"
#include "store/locator.h"

namespace {

namespace fs = std::filesystem;

// Sends console lines to /dev/null while it lives: the lines are still
// written, as in a real run redirected to a file, but keep the report clean.
class QuietConsole {
 public:
  QuietConsole() : null_("/dev/null"), old_(std::cout.rdbuf(null_.rdbuf())) {}
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
  ~QuietConsole() { std::cout.rdbuf(old_); }

 private:
  std::ofstream null_;
  std::streambuf* old_;
};

// A temporary installation in the temp directory: a database holding a
// 4096-bit node key pair, one peer node (id 1) and one owned item (id 1)
// with a 32-byte AES key and 16-byte IV.
class BenchInstallation {
 public:
  BenchInstallation() {
    std::string pattern = (fs::temp_directory_path() / "vellamesh-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    locator::override_module_path_for_testing(dir_);
    const QuietConsole quiet;
    generate_database::create_software_database();
    const auto pair = rsa_helper::generate_rsa_keypair(4096);
    database_query::set_rsa(pair.private_key, pair.public_key);
    private_key_hex_ = rsa_helper::private_key_hex(pair.private_key);
    database_connection::insert("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)",
                                {std::string("10.0.0.7"), std::string("17001"),
                                 rsa_helper::public_key_hex(pair.public_key)});
    database_connection::insert(
        "INSERT INTO data_owned (name, originalfilename, key, iv) VALUES (?, ?, ?, ?)",
        {std::string("photos"), std::string("holiday"),
         std::string("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
         std::string("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")});
  }
  BenchInstallation(const BenchInstallation&) = delete;
  BenchInstallation& operator=(const BenchInstallation&) = delete;
  ~BenchInstallation() {
    locator::override_module_path_for_testing();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  const common::SecretString& private_key_hex() const { return private_key_hex_; }

 private:
  fs::path dir_;
  common::SecretString private_key_hex_;
};

BenchInstallation& installation() {
  static BenchInstallation made;
  return made;
}

void BM_InsertFinger4096(benchmark::State& state) {
  installation();
  const QuietConsole quiet;
  for (auto _ : state) database_query::insert_finger(1, 1);
}
BENCHMARK(BM_InsertFinger4096)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The placement's signing step alone: the key is parsed afresh each time, as
// insert_finger does, so each signature also pays for the key's first-use
// setup (blinding) that a reused key object spreads over many signatures.
void BM_SignWithFreshKey4096(benchmark::State& state) {
  const common::SecretString& key_hex = installation().private_key_hex();
  const std::string peer_key(1100, 'a');
  for (auto _ : state) {
    const rsa_helper::Key key = rsa_helper::parse_private_key_hex(key_hex);
    benchmark::DoNotOptimize(rsa_helper::create_address_digest(key, "10.0.0.7", "17001", peer_key));
  }
}
BENCHMARK(BM_SignWithFreshKey4096)->Unit(benchmark::kMillisecond);

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

void step_once(sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error("insert failed");
  sqlite3_reset(stmt);
}

// The floor for a placement's two writes: two single-row inserts, each its
// own committed transaction, on one connection opened beforehand, in the
// same directory as the installation's database.
void BM_TwoCommittedInserts(benchmark::State& state) {
  const fs::path file = installation().dir() / "baseline.db";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  const std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open baseline database");
  sqlite3_exec(db.get(),
               "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT, a, b)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt_raw = nullptr;
  sqlite3_prepare_v2(db.get(), "INSERT INTO t (a, b) VALUES (1, 2)", -1, &stmt_raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt(stmt_raw);
  for (auto _ : state) {
    step_once(stmt.get());
    step_once(stmt.get());
  }
}
BENCHMARK(BM_TwoCommittedInserts)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
