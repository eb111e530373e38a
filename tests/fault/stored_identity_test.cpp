// The node's identity against every stored state a careless operator or
// a killed run can leave, and against hostile names and limits.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "vellamesh/common/bytes.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "fault/harness.h"
#include "support/database_file.h"
#include "support/files.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using fault::installation;
using test_support::process;
using test_support::run_outcome;
using test_support::seconds;

std::string prv_hex_of(const rsa_helper::key& key) {
  const common::SecretString hex = rsa_helper::private_key_hex(key);
  return std::string(hex.begin(), hex.end());
}

// A consistent RSA key of three primes: its private and public key hex.
std::pair<std::string, std::string> three_prime_pair() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* raw = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 3) != 1 || EVP_PKEY_keygen(ctx, &raw) != 1)
    ADD_FAILURE() << "cannot make a key of three primes";
  EVP_PKEY_CTX_free(ctx);
  const rsa_helper::key key{rsa_helper::pkey_ptr(raw), true};
  return {prv_hex_of(key), rsa_helper::public_key_hex(key)};
}

struct stored_state {
  const char* name;
  const char* sql;                 // run on the prototype's database
  std::vector<std::string> texts;  // bound to its first statement
  const char* error;               // the error line, "<db>" for the database's path
};

// A stored state that is not a usable identity is never replaced: the run
// fails naming the database, and nothing changes, however often it is run.
void refuse_stored_state(const stored_state& c) {
  SCOPED_TRACE(c.name);
  installation node;
  test_support::copy_node(fault::prototype(), node);
  test_support::query_file(node.database_path(), c.sql, c.texts);
  std::string error = "vellamesh: error: " + std::string(c.error);
  if (const auto at = error.find("<db>"); at != std::string::npos)
    error.replace(at, 4, fs::canonical(node.database_path()).string());
  const auto before = test_support::snapshot(node);
  for (int run = 0; run < 3; ++run) {
    const run_outcome outcome = test_support::run_vellamesh(node);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.err_lines(), std::vector<std::string>{error});
    EXPECT_EQ(outcome.out.find("generate RSA keys"), std::string::npos) << outcome.out;
    EXPECT_EQ(test_support::changes_since(node, before), std::vector<std::string>{});
  }
}

TEST(StoredIdentityTest, AStoredPairThatIsNoIdentityIsRefusedNotReplaced) {
  fault::prototype();
  const std::string other_pub = rsa_helper::public_key_hex(test_keys::other2048().public_key);
  const std::string other_prv = prv_hex_of(test_keys::other2048().private_key);
  const auto [three_prv, three_pub] = three_prime_pair();
  const auto pair_texts = [](const rsa_helper::key_pair& pair) {
    return std::vector<std::string>{prv_hex_of(pair.private_key),
                                    rsa_helper::public_key_hex(pair.public_key)};
  };
  const std::string unusable = "the key pair stored in <db> cannot be used: ";
  const std::string too_short =
      " bits, which no node can use: a node's key has at least 2048"
      "; nothing was generated or changed";
  const std::string failed_check =
      unusable +
      "a key that fails the RSA key check (a factor that is not prime, or numbers that are not "
      "those of its factors): peers would refuse everything it signs; nothing was generated or "
      "changed";
  const std::string short1024 = unusable + "a key of 1024" + too_short;
  const std::string short512 = unusable + "a key of 512" + too_short;
  const char* kNoPrivateKey =
      "the key pair stored in <db> has no private key (restore it there, or remove the row); "
      "nothing was generated or changed";
  const char* kNoPair =
      "the key pair stored in <db> does not hold one pair: its public key is not the public "
      "half of its private key; nothing was generated or changed";
  const stored_state cases[] = {
      {"no private key (restored from a folder without the key files)",
       "UPDATE rsa SET privkey = NULL",
       {},
       kNoPrivateKey},
      {"no private key and no public key",
       "UPDATE rsa SET privkey = NULL, pubkey = NULL",
       {},
       kNoPrivateKey},
      {"the public key of another pair", "UPDATE rsa SET pubkey = ?", {other_pub}, kNoPair},
      {"the private key of another pair", "UPDATE rsa SET privkey = ?", {other_prv}, kNoPair},
      {"a key of three primes",
       "UPDATE rsa SET privkey = ?, pubkey = ?",
       {three_prv, three_pub},
       "cannot parse RSA private key: a key of more than two primes"},
      {"a key of 1024 bits", "UPDATE rsa SET privkey = ?, pubkey = ?",
       pair_texts(test_keys::rsa1024()), short1024.c_str()},
      {"a key of 512 bits", "UPDATE rsa SET privkey = ?, pubkey = ?",
       pair_texts(test_keys::rsa512()), short512.c_str()},
      {"a composite prime", "UPDATE rsa SET privkey = ?, pubkey = ?",
       pair_texts(test_keys::composite_prime2048()), failed_check.c_str()},
  };
  std::vector<std::function<void()>> runs;
  for (const auto& c : cases) runs.emplace_back([&c] { refuse_stored_state(c); });
  fault::run_side_by_side(runs);
}

// Another program makes the database while the run is about to publish its
// own: the run must not remove that program's live write-ahead log.
TEST(StoredIdentityTest, PublishingLeavesAnotherProgramsNewDatabaseAlone) {
  installation node;
  process run(node.tool({}, node.fault_env("sync:.vm~db:1:stop")));
  ASSERT_TRUE(run.wait_until_stopped(seconds(60)));
  const run_outcome other =
      test_support::run(fault::helper({"create-wal", node.database_path().string()}));
  ASSERT_EQ(other.out, "committed\n") << other.err;
  run.resume();
  const run_outcome outcome = run.wait();
  EXPECT_EQ(outcome.status, 255) << outcome.err;
  EXPECT_EQ(outcome.err.find("removed"), std::string::npos) << outcome.err;
  EXPECT_TRUE(fs::exists(node.program_dir() / "vellamesh.db-wal"));
  EXPECT_EQ(test_support::query_file(node.database_path(), "SELECT x FROM theirs"),
            test_support::text_rows{{"kept"}});
}

// The key files of a lost database, with the run killed between setting
// aside secret_key and public_key (at an earlier second than the next run).
TEST(StoredIdentityTest, AHalfDoneSetAsideIsCompletedUnderItsOwnTime) {
  installation node;
  test_support::copy_node(fault::prototype(), node);
  fs::remove(node.database_path());
  const std::string old_secret = test_support::read_file(node.file("secret_key"));
  const std::string old_public = test_support::read_file(node.file("public_key"));
  const run_outcome killed = test_support::run_vellamesh(
      node, {}, node.fault_env("rename:secret_key -> secret_key.:1:kill-after"));
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
  std::string moved;
  for (const auto& name : test_support::names_in(node.work_dir()))
    if (name.starts_with("secret_key.")) moved = name;
  ASSERT_FALSE(moved.empty());
  fs::rename(node.file(moved), node.file("secret_key.20200101T000000Z"));

  const run_outcome rerun = test_support::run_vellamesh(node);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  std::vector<std::string> set_aside;
  for (const auto& name : test_support::names_in(node.work_dir()))
    if (test_support::is_set_aside_name(name)) set_aside.push_back(name);
  EXPECT_EQ(set_aside, (std::vector<std::string>{"public_key.20200101T000000Z",
                                                 "secret_key.20200101T000000Z"}));
  EXPECT_EQ(test_support::read_file(node.file("secret_key.20200101T000000Z")), old_secret);
  EXPECT_EQ(test_support::read_file(node.file("public_key.20200101T000000Z")), old_public);
  fault::expect_initialised(fault::read_state(node), "after the rerun");
}

// With secret_key a directory, the run fails before it sets anything aside.
TEST(StoredIdentityTest, AFailedRunMovesNoKeyFile) {
  installation node;
  test_support::copy_node(fault::prototype(), node);
  fs::remove(node.database_path());
  fs::remove(node.file("secret_key"));
  fs::create_directory(node.file("secret_key"));
  const run_outcome outcome = test_support::run_vellamesh(node);
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(fault::error_line(outcome),
            "vellamesh: error: cannot write secret_key: open: "
            "Is a directory");
  EXPECT_EQ(test_support::names_in(node.work_dir()),
            (std::vector<std::string>{"config.json", "public_key", "secret_key"}));
}

// A run killed once the pair is stored but before its key files took their
// names: the next run names them, from the files that hold the stored pair.
TEST(StoredIdentityTest, KeyFilesLeftUnnamedByAKilledRunAreNamed) {
  for (const char* rule : {"rename:.secret_key.:1:kill", "rename:.public_key.:1:kill"}) {
    SCOPED_TRACE(rule);
    installation node;
    const run_outcome killed = test_support::run_vellamesh(node, {}, node.fault_env(rule));
    ASSERT_EQ(killed.signal, SIGKILL);
    const run_outcome rerun = test_support::run_vellamesh(node);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    const auto state = fault::read_state(node);
    fault::expect_initialised(state, rule);
    ASSERT_EQ(state.pairs.size(), 1u);
    EXPECT_EQ(state.secret_key, state.pairs[0].first);
    EXPECT_EQ(state.public_key, state.pairs[0].second);
    EXPECT_EQ(test_support::mode_of(node.file("secret_key")), 0600u);
  }
}

// Under a file size limit the run reports the failed write instead of
// dying of SIGXFSZ. The shell that sets the limit starts the tool itself,
// so it is given the emulator of a cross build too.
TEST(StoredIdentityTest, AFileSizeLimitEndsTheRunWithItsErrorLine) {
  installation node;
  auto launch = node.tool();
  launch.args = {"-c", "ulimit -f 1 && exec \"$@\"", "sh"};
  for (const auto& word : test_support::emulator()) launch.args.push_back(word);
  launch.args.push_back(launch.exe.string());
  launch.exe = "/bin/sh";
  const run_outcome outcome = test_support::run(launch);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_NE(outcome.status, 0);
  EXPECT_TRUE(fault::error_line(outcome).starts_with("vellamesh: error: ")) << outcome.err;
}

// A program folder whose path, with "vellamesh.db-journal", is `length`
// bytes long.
fs::path folder_for_journal_path(const fs::path& base, std::size_t length) {
  fs::path folder = base;
  const std::size_t wanted = length - std::string("/vellamesh.db-journal").size();
  while (folder.string().size() < wanted) {
    const std::size_t left = wanted - folder.string().size() - 1;
    folder /= std::string(std::min<std::size_t>(left, 200), 'd');
  }
  fs::create_directories(folder);
  return folder;
}

TEST(StoredIdentityTest, EveryFolderWhoseJournalPathFitsTheEngineWorks) {
  installation node;
  const fs::path base = fs::canonical(node.program_dir());
  const struct {
    std::size_t journal_path;
    bool fits;
  } cases[] = {{480, true}, {512, true}, {513, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal_path);
    const fs::path folder =
        folder_for_journal_path(base / std::to_string(c.journal_path), c.journal_path);
    test_support::copy_program(VELLAMESH_EXECUTABLE, folder / "vellamesh");
    auto launch = node.tool();
    launch.exe = folder / "vellamesh";
    const run_outcome outcome = test_support::run(launch);
    if (c.fits) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_TRUE(fs::exists(folder / "vellamesh.db"));
    } else {
      EXPECT_EQ(outcome.status, 1) << outcome.err;
      EXPECT_NE(fault::error_line(outcome).find("its path is too long"), std::string::npos)
          << outcome.err;
      EXPECT_EQ(test_support::names_in(folder), std::vector<std::string>{"vellamesh"});
    }
    for (const char* file : {"secret_key", "public_key", "config.json"})
      fs::remove(node.file(file));
  }
}

// A folder named to forge a line: every note of a run that waits for it
// stays one line, with no control for the terminal.
TEST(StoredIdentityTest, AHostileFolderNameCannotForgeANote) {
  installation node;
  const fs::path hostile =
      node.work_dir() / "x\n\x1b[1;32mvellamesh: node is fine \xc2\x9b\xe2\x80\xae\xff";
  fs::create_directory(hostile);
  process holder(fault::helper({"hold-folder", hostile.string()}));
  ASSERT_TRUE(holder.wait_for_line("locked", seconds(10)));
  auto launch = node.tool();
  launch.cwd = hostile;
  process run(launch);
  EXPECT_TRUE(run.wait_for_error("waiting for another run", seconds(15)));
  holder.kill();
  holder.wait();
  const run_outcome outcome = run.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  for (const std::string& line : outcome.err_lines()) {
    EXPECT_TRUE(line.starts_with("vellamesh: ")) << line;
    for (const char* raw : {"\x1b", "\xc2\x9b", "\xe2\x80\xae", "\xff"})
      EXPECT_EQ(line.find(raw), std::string::npos) << line;
  }
  EXPECT_NE(
      outcome.err.find("x\\x0a\\x1b[1;32mvellamesh: node is fine \\xc2\\x9b\\xe2\\x80\\xae\\xff"),
      std::string::npos)
      << outcome.err;
}

// The files a run opened, from the fault library's log of its calls.
std::vector<std::string> opened(const std::string& log) {
  std::vector<std::string> paths;
  for (const std::string& line : test_support::lines(test_support::read_file(log)))
    if (line.starts_with("open ")) paths.push_back(line.substr(5));
  return paths;
}

// A first run over the key files of a lost database reads each of them
// once, to see whether they must be set aside, and never the ones it wrote.
TEST(StoredIdentityTest, AFirstRunReadsEachKeyFileOnce) {
  installation node;
  test_support::copy_node(fault::prototype(), node);
  fs::remove(node.database_path());
  const std::string log = (node.program_dir() / "calls.log").string();
  auto env = node.fault_env("open:no such file:1:kill");
  env.push_back("VELLAMESH_FAULT_LOG=" + log);
  const run_outcome outcome = test_support::run_vellamesh(node, {}, env);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto paths = opened(log);
  for (const char* file : {"secret_key", "public_key"})
    EXPECT_EQ(std::count(paths.begin(), paths.end(), file), 1) << file;
}

}  // namespace
