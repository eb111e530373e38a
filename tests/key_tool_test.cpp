// vellamesh-key as the operator uses it on a node folder (the database, the
// key files and the tool in one folder, as scripts/run-node makes it):
// fingerprints, an identity restored from its private key, backups and
// their restore, the pairs set aside, and the check.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "vellamesh/cryptography/rsa_helper.h"
#include "support/database_file.h"
#include "support/files.h"
#include "support/operator_notes.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::names_in;
using test_support::read_file;
using test_support::run_outcome;
using test_support::write_file;
using text_lines = std::vector<std::string>;

using test_keys::secret_hex;

std::string public_hex(const rsa_helper::key_pair& pair) {
  return rsa_helper::public_key_hex(pair.public_key);
}

// A node folder holding a copy of the shared first run and the tool.
class KeyToolTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::copy_first_run_into_folder(dir_, VELLAMESH_EXECUTABLE); }
  fs::path file(const std::string& name) const { return dir_ / name; }
  run_outcome key_tool(const text_lines& args, std::optional<mode_t> umask = std::nullopt) const {
    return key_tool_in(dir_, args, umask);
  }
  run_outcome key_tool_in(const fs::path& cwd, const text_lines& args,
                          std::optional<mode_t> umask = std::nullopt) const {
    test_support::launch launch;
    launch.exe = VELLAMESH_KEY_EXECUTABLE;
    launch.args = args;
    launch.cwd = cwd;
    launch.umask = umask;
    return test_support::run(launch);
  }
  // A backup in the folder beside the node's, removed with the test.
  fs::path beside(const std::string& name) const { return outside_.path() / name; }
  std::string backup_line(const fs::path& file, const std::string& pub_hex) const {
    return "backup " + file.string() + ", public key " +
           test_support::expected_fingerprint(pub_hex) + "\n";
  }
  // Makes the node's database hold `pair` alone, as a node of that identity.
  void store_pair(const fs::path& database, const rsa_helper::key_pair& pair) const {
    test_support::query_file(database, "UPDATE rsa SET privkey = ?, pubkey = ?",
                             {secret_hex(pair), public_hex(pair)});
  }
  run_outcome vellamesh() const {
    test_support::launch launch;
    launch.exe = file("vellamesh");
    launch.cwd = dir_;
    return test_support::run(launch);
  }
  std::string closing_line(const std::string& pub_hex) const {
    return test_support::location_line(file("vellamesh.db"), pub_hex);
  }
  text_lines set_aside_names() const {
    text_lines found;
    for (const std::string& name : names_in(dir_))
      if (test_support::is_set_aside_name(name)) found.push_back(name);
    return found;
  }
  // The node's stored pairs as "privkey pubkey".
  text_lines stored() const {
    text_lines rows;
    for (const auto& row : test_support::query_file(file("vellamesh.db"),
                                                    "SELECT privkey, pubkey FROM rsa ORDER BY id"))
      rows.push_back(row.at(0) + " " + row.at(1));
    return rows;
  }

  const test_support::temp_directory temp_{"vellamesh-key-test-"};
  const fs::path dir_ = fs::canonical(temp_.path());
  const test_support::temp_directory outside_{"vellamesh-key-backups-"};
  // The folder beside the node's as a working directory, and the node's
  // folder as named from there.
  const fs::path work_ = fs::canonical(outside_.path());
  const std::string node_from_work_ = fs::relative(dir_, work_).string();
};

TEST_F(KeyToolTest, FingerprintOfEitherKeyFile) {
  const std::string expected = test_support::expected_fingerprint(read_file(file("public_key")));
  write_file(file("copied.key"), read_file(file("public_key")) + "\n");
  for (const char* name : {"public_key", "secret_key", "copied.key"}) {
    const run_outcome run = key_tool({"fingerprint", name});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected + "\n") << name;
    EXPECT_EQ(run.err, "") << name;
  }
  write_file(file("notes.txt"), "hello");
  const struct {
    const char* file;
    std::string error;
  } refused[] = {
      {"notes.txt", dir_.string() + "/notes.txt holds neither the key hex of an RSA public key "
                                    "(a public_key file) nor that of an RSA private key (a "
                                    "secret_key file)"},
      {"missing", "cannot read " + dir_.string() + "/missing: No such file or directory"},
  };
  for (const auto& c : refused) {
    const run_outcome run = key_tool({"fingerprint", c.file});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "") << "nothing that looks like a fingerprint";
    EXPECT_EQ(run.err, "vellamesh: error: " + c.error + "\n");
  }
}

TEST_F(KeyToolTest, RestoreAfterTheDatabaseWasLost) {
  const std::string old_pub = read_file(file("public_key"));
  const std::string old_prv = read_file(file("secret_key"));
  fs::remove(file("vellamesh.db"));
  const run_outcome lost = vellamesh();  // a new identity; the old key files set aside
  ASSERT_EQ(lost.status, 0) << lost.err;
  const text_lines aside = set_aside_names();
  ASSERT_EQ(aside.size(), 2u);
  const std::string new_pub = read_file(file("public_key"));
  const std::string new_prv = read_file(file("secret_key"));

  const run_outcome restore = key_tool({"restore", ".", aside[1]});  // secret_key.<time>
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(restore.err_lines().back() + "\n", closing_line(old_pub));
  EXPECT_EQ(stored(), text_lines{old_prv + " " + old_pub});
  EXPECT_EQ(read_file(file("secret_key")), old_prv);
  EXPECT_EQ(read_file(file("public_key")), old_pub);
  EXPECT_EQ(mode_of(file("secret_key")), 0600u);
  // The pair it replaced, which the key files held, is set aside once.
  const text_lines now = set_aside_names();
  ASSERT_EQ(now.size(), 4u);
  std::map<std::string, std::string> kept;
  for (const std::string& name : now) kept[read_file(file(name))] = name;
  ASSERT_EQ(kept.count(new_prv), 1u);
  EXPECT_EQ(mode_of(file(kept[new_prv])), 0600u);
  EXPECT_EQ(kept.count(new_pub), 1u);

  const run_outcome next = vellamesh();
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.out_lines().back(), "setup: load RSA keys");
  EXPECT_EQ(next.err, closing_line(old_pub));
}

TEST_F(KeyToolTest, RestoreIntoAFolderWithoutADatabaseMakesIt) {
  const std::string pub = read_file(file("public_key"));
  write_file(dir_ / ".." / (dir_.filename().string() + ".backup"), read_file(file("secret_key")));
  const fs::path backup = dir_.parent_path() / (dir_.filename().string() + ".backup");
  for (const char* name : {"vellamesh.db", "secret_key", "public_key"}) fs::remove(file(name));
  const run_outcome restore = key_tool({"restore", dir_.string(), backup.string()});
  fs::remove(backup);
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(restore.out_lines(),
            (text_lines{"Creating database:", "Creating tables:", "Database created."}));
  EXPECT_EQ(restore.err, closing_line(pub));
  EXPECT_EQ(mode_of(file("vellamesh.db")), 0600u);
  EXPECT_EQ(test_support::query_file(file("vellamesh.db"),
                                     "SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                     "AND name != 'sqlite_sequence'")
                .at(0)
                .at(0),
            "7");
  EXPECT_EQ(set_aside_names(), text_lines{});
  EXPECT_EQ(vellamesh().err, closing_line(pub));
}

TEST_F(KeyToolTest, RestoreSetsAsideAStoredPairTheKeyFilesDoNotHold) {
  const std::string old_pub = read_file(file("public_key"));
  const std::string old_prv = read_file(file("secret_key"));
  for (const char* name : {"secret_key", "public_key"}) fs::remove(file(name));
  const auto& other = test_keys::rsa2048();
  write_file(file("other.key"), secret_hex(other) + "\n");
  const run_outcome restore = key_tool({"restore", ".", "other.key"});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(stored(), text_lines{secret_hex(other) + " " + public_hex(other)});
  const text_lines aside = set_aside_names();
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(read_file(file(aside[0])), old_pub);  // public_key.<time>
  EXPECT_EQ(read_file(file(aside[1])), old_prv);  // secret_key.<time>
  EXPECT_EQ(aside[0].substr(10), aside[1].substr(10)) << "one time for the pair";
  for (const std::string& name : aside) EXPECT_EQ(mode_of(file(name)), 0600u) << name;
  EXPECT_EQ(restore.err_lines().at(0),
            "vellamesh: set aside the key pair stored in " + dir_.string() + "/vellamesh.db as " +
                dir_.string() + "/" + aside[1] + " and " + dir_.string() + "/" + aside[0]);
  EXPECT_EQ(read_file(file("public_key")), public_hex(other));
  EXPECT_EQ(vellamesh().err, closing_line(public_hex(other)));
}

// A key OpenSSL makes, quietly, as no node would.
rsa_helper::key generated_key(int bits, int primes) {
  using context = openssl_handle::ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
  const context ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits);
  EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), primes);
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_keygen(ctx.get(), &raw);
  return {rsa_helper::pkey_ptr(raw), true};
}

std::string three_prime_key_hex() {
  const auto hex = rsa_helper::private_key_hex(generated_key(2048, 3));
  return std::string(hex.begin(), hex.end());
}

TEST_F(KeyToolTest, RestoreRefusesWhatIsNotANodesPrivateKey) {
  write_file(file("three-primes.key"), three_prime_key_hex());
  write_file(file("notes.txt"), "hello");
  fs::remove(file("vellamesh.db"));
  for (const char* key : {"public_key", "notes.txt", "three-primes.key", "missing"}) {
    SCOPED_TRACE(key);
    const text_lines before = names_in(dir_);
    const std::string pub = read_file(file("public_key"));
    const run_outcome run = key_tool({"restore", ".", key});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
    EXPECT_EQ(run.err_lines()[0].rfind("vellamesh: error: ", 0), 0u);
    EXPECT_EQ(names_in(dir_), before) << "no database made, nothing set aside";
    EXPECT_EQ(read_file(file("public_key")), pub);
  }
}

TEST_F(KeyToolTest, BackupAndRestoreIntoTheLiveNode) {
  const std::string pub = read_file(file("public_key"));
  const fs::path backup = beside("node.bak");
  const run_outcome made = key_tool({"backup", ".", backup.string()}, 0);  // umask 000
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, backup_line(backup, pub));
  EXPECT_EQ(made.err, "");
  EXPECT_EQ(mode_of(backup), 0600u) << "owner-only whatever the umask";
  EXPECT_EQ(names_in(outside_.path()), text_lines{"node.bak"}) << "no -wal, -shm or temporary";

  // The node moves on; the restore puts it back as it was backed up.
  test_support::query_file(file("vellamesh.db"),
                           "INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k')");
  const run_outcome restore = key_tool({"restore", ".", backup.string()});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(restore.out, "");
  EXPECT_EQ(restore.err, closing_line(pub));
  EXPECT_EQ(test_support::query_file(file("vellamesh.db"), "SELECT count(*) FROM node"),
            (test_support::text_rows{{"0"}}));
  EXPECT_EQ(set_aside_names(), text_lines{}) << "the same pair: nothing to set aside";
  EXPECT_EQ(mode_of(file("vellamesh.db")), 0600u);
  const run_outcome next = vellamesh();
  EXPECT_EQ(next.out_lines().back(), "setup: load RSA keys");
  EXPECT_EQ(next.err, closing_line(pub));
}

TEST_F(KeyToolTest, RestoringABackupOfAnotherPairSetsAsideTheKeyFilesAndListsThem) {
  const std::string old_pub = read_file(file("public_key"));
  const std::string old_prv = read_file(file("secret_key"));
  const auto& other = test_keys::rsa2048();
  // A backup of a node of another identity.
  fs::copy_file(file("vellamesh.db"), beside("other.db"));
  store_pair(beside("other.db"), other);
  const fs::path backup = beside("other.bak");
  ASSERT_EQ(key_tool({"backup", outside_.path().string(), backup.string()}).status, 1)
      << "a folder whose database is not named vellamesh.db holds no node";
  fs::rename(beside("other.db"), beside("vellamesh.db"));
  const run_outcome made = key_tool({"backup", outside_.path().string(), backup.string()});
  ASSERT_EQ(made.status, 0) << made.err;

  const run_outcome restore = key_tool({"restore", dir_.string(), backup.string()});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(stored(), text_lines{secret_hex(other) + " " + public_hex(other)});
  EXPECT_EQ(read_file(file("secret_key")), secret_hex(other));
  EXPECT_EQ(read_file(file("public_key")), public_hex(other));
  EXPECT_EQ(mode_of(file("secret_key")), 0600u);
  const text_lines aside = set_aside_names();
  ASSERT_EQ(aside.size(), 2u) << "the old pair, once";
  EXPECT_EQ(read_file(file(aside[0])), old_pub);
  EXPECT_EQ(read_file(file(aside[1])), old_prv);
  EXPECT_EQ(restore.err_lines().back() + "\n", closing_line(public_hex(other)));

  // The list names the set-aside pair; back to it, the list marks it current.
  const std::string time = aside[1].substr(std::string("secret_key.").size());
  const std::string shown_time = time.substr(0, 4) + "-" + time.substr(4, 2) + "-" +
                                 time.substr(6, 2) + "T" + time.substr(9, 2) + ":" +
                                 time.substr(11, 2) + ":" + time.substr(13, 2) + "Z";
  const std::string listed =
      aside[1] + " " + shown_time + " " + test_support::expected_fingerprint(old_pub);
  const run_outcome pairs = key_tool({"pairs", "."});
  EXPECT_EQ(pairs.status, 0) << pairs.err;
  EXPECT_EQ(pairs.out, listed + "\n");
  ASSERT_EQ(key_tool({"restore", ".", aside[1]}).status, 0);
  const text_lines listed_after = key_tool({"pairs", "."}).out_lines();
  ASSERT_EQ(listed_after.size(), 2u);
  EXPECT_EQ(listed_after[0], listed + " current");
}

TEST_F(KeyToolTest, PairsSaysWhenNoneIsSetAside) {
  // The folder of a first run, as a recipe that lists and then restores
  // the last pair meets it.
  const run_outcome pairs = key_tool({"pairs", "."});
  EXPECT_EQ(pairs.status, 0);
  EXPECT_EQ(pairs.out, "");
  EXPECT_EQ(pairs.err, "vellamesh: no key pair is set aside in " + dir_.string() + "\n");
}

TEST_F(KeyToolTest, HelpPrintsTheUsageAndAnyOtherCommandLineIsAnError) {
  const std::string usage =
      "usage: vellamesh-key fingerprint FILE | vellamesh-key backup NODE_DIR DEST_FILE | "
      "vellamesh-key restore NODE_DIR BACKUP_OR_SECRET_KEY_FILE | vellamesh-key pairs NODE_DIR | "
      "vellamesh-key check NODE_DIR";
  const std::string help =
      usage +
      "\nvellamesh itself takes no --help: it ignores arguments it does not know, names them on "
      "standard error and initialises the node (man vellamesh)\n";
  const text_lines before = names_in(dir_);
  struct command_line {
    text_lines args;
    int status;
    std::string out, err;
  };
  const command_line cases[] = {
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{}, 2, "", "vellamesh: error: " + usage + "\n"},
      {{"help"}, 2, "", "vellamesh: error: " + usage + "\n"},
      {{"--help", "pairs"}, 2, "", "vellamesh: error: " + usage + "\n"},
      {{"pairs", "--help"}, 1, "", ""},  // a folder of that name, which is not there
  };
  for (const command_line& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const run_outcome run = key_tool(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    if (c.status != 1) {
      EXPECT_EQ(run.err, c.err);
    }
  }
  EXPECT_EQ(names_in(dir_), before) << "no command line changes the folder";
}

// Nothing the node folder holds or would make is a destination, however it
// is named, and an existing file is replaced only when it is an earlier
// backup.
TEST_F(KeyToolTest, BackupRefusesADestinationItWouldHarm) {
  const std::string aside = "secret_key.20250314T091502Z";
  write_file(file(aside), "an earlier private key");
  fs::create_directory(file("folder"));
  fs::create_symlink(file("public_key"), file("link"));
  fs::create_directory_symlink(dir_, work_ / "node");
  fs::create_hard_link(file(aside), beside("hard"));
  write_file(beside("notes.txt"), "the operator's own notes");
  test_support::query_file(beside("other.db"), "CREATE TABLE t (x)");
  const std::string db = dir_.string() + "/vellamesh.db";
  const std::string dir = dir_.string() + "/";
  const struct {
    std::string destination;
    std::string error;
  } refused[] = {
      {"vellamesh.db", "cannot back up to " + db + ": it is the node's database itself"},
      {"./vellamesh.db-wal", "cannot back up to " + db + "-wal: it is the node's database itself"},
      {"vellamesh.db-journal",
       "cannot back up to " + db + "-journal: it is the node's database itself"},
      {"folder", "cannot back up to " + dir + "folder: it is not a regular file"},
      {"link", "cannot back up to " + dir + "link: it is not a regular file"},
      {"secret_key", "cannot back up to " + dir + "secret_key: it is the node's secret_key"},
      {"public_key", "cannot back up to " + dir + "public_key: it is the node's public_key"},
      {aside, "cannot back up to " + dir + aside + ": it is a key file the node set aside"},
      {"public_key.2.20250314T091502Z", "cannot back up to " + dir +
                                            "public_key.2.20250314T091502Z: it is a key file "
                                            "the node set aside"},
      {"config.json", "cannot back up to " + dir + "config.json: it is the node's config.json"},
      {"vellamesh", "cannot back up to " + dir + "vellamesh: it is a program of the node"},
      {"vellamesh-key", "cannot back up to " + dir + "vellamesh-key: it is a program of the node"},
      {"folder/../" + aside,
       "cannot back up to " + dir + aside + ": it is a key file the node set aside"},
      {(work_ / "node" / aside).string(), "cannot back up to " + (work_ / "node" / aside).string() +
                                              ": it is a key file the node set aside"},
      {beside("hard").string(),
       "cannot back up to " + beside("hard").string() + ": it is a key file the node set aside"},
      {beside("notes.txt").string(), "cannot back up to " + beside("notes.txt").string() +
                                         ": it is a file that is no backup of a node"},
      {beside("other.db").string(), "cannot back up to " + beside("other.db").string() +
                                        ": it is a file that is no backup of a node"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.destination);
    const auto before = test_support::snapshot_of(dir_);
    const auto beside_before = test_support::snapshot_of(outside_.path());
    const run_outcome run = key_tool({"backup", ".", c.destination});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vellamesh: error: " + c.error + "; nothing was written\n");
    EXPECT_EQ(test_support::snapshot_of(dir_), before);
    EXPECT_EQ(test_support::snapshot_of(outside_.path()), beside_before);
  }
  // An earlier backup is replaced.
  const fs::path backup = beside("node.bak");
  ASSERT_EQ(key_tool({"backup", ".", backup.string()}).status, 0);
  const run_outcome again = key_tool({"backup", ".", backup.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, backup_line(backup, read_file(file("public_key"))));
}

// The node folder mounted elsewhere is the same folder: its files are
// refused there too. The mount is made in a mount namespace of the run's
// own, so that it goes with the run.
TEST_F(KeyToolTest, BackupSeesTheNodeFolderThroughABindMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  fs::create_directory(work_ / "mounted");
  const fs::path destination = work_ / "mounted" / "secret_key";
  // The tool runs from inside the shell, so under emulation through the
  // emulator, as every other launch does.
  const std::string script = "mount --bind \"$1\" \"$2\" || exit 99; shift 2; exec \"$@\"";
  test_support::launch launch;
  launch.exe = "/usr/bin/unshare";
  if (!fs::exists(launch.exe)) GTEST_SKIP() << "no unshare here";
  launch.args = {"-m",
                 "--propagation",
                 "private",
                 "sh",
                 "-c",
                 script,
                 "sh",
                 dir_.string(),
                 (work_ / "mounted").string()};
  const std::vector<std::string>& emulator = test_support::emulator();
  launch.args.insert(launch.args.end(), emulator.begin(), emulator.end());
  launch.args.insert(launch.args.end(),
                     {VELLAMESH_KEY_EXECUTABLE, "backup", dir_.string(), destination.string()});
  const std::string secret = read_file(file("secret_key"));
  const run_outcome run = test_support::run(launch);
  if (run.status == 99 || run.err.starts_with("unshare:"))
    GTEST_SKIP() << "no mount here: " << run.err;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vellamesh: error: cannot back up to " + destination.string() +
                         ": it is the node's secret_key; nothing was written\n");
  EXPECT_EQ(read_file(file("secret_key")), secret);
}

// A copy of the node's database as a backup, damaged as `harm` says.
struct bad_backup {
  const char* what;
  std::function<void(const fs::path&)> harm;
  std::string error_after_name;
};

TEST_F(KeyToolTest, RestoreRefusesABackupThatIsNotAWholeNode) {
  const bad_backup cases[] = {
      {"a damaged page",
       [](const fs::path& f) {
         // The node table's root page (the second) made no b-tree page:
         // the file still opens, and fails the integrity check.
         std::string bytes = read_file(f);
         const std::size_t page_size = std::size_t{static_cast<unsigned char>(bytes[16])} << 8 |
                                       static_cast<unsigned char>(bytes[17]);
         bytes[page_size] = 'x';
         write_file(f, bytes);
       },
       " fails the integrity check: "},
      {"a 1024-bit key",
       [](const fs::path& f) {
         const rsa_helper::key weak = generated_key(1024, 2);
         const auto prv = rsa_helper::private_key_hex(weak);
         test_support::query_file(
             f, "UPDATE rsa SET privkey = ?, pubkey = ?",
             {std::string(prv.begin(), prv.end()), rsa_helper::public_key_hex(weak)});
       },
       " holds no usable key pair: its key has 1024 bits, fewer than the 2048 a node's identity "
       "needs; nothing was changed"},
      {"no key pair", [](const fs::path& f) { test_support::query_file(f, "DELETE FROM rsa"); },
       " holds no usable key pair: it holds no key pair; nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path backup = beside("bad.bak");
    fs::copy_file(file("vellamesh.db"), backup, fs::copy_options::overwrite_existing);
    c.harm(backup);
    const auto before = test_support::snapshot_of(dir_);
    const run_outcome run = key_tool({"restore", ".", backup.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
    EXPECT_EQ(
        run.err_lines()[0].rfind("vellamesh: error: " + backup.string() + c.error_after_name, 0),
        0u)
        << run.err;
    EXPECT_EQ(test_support::snapshot_of(dir_), before) << "nothing changed";
  }
}

// Keys that parse but no node can use: restored, they would sign what
// every peer refuses.
TEST_F(KeyToolTest, RestoreAndCheckNameAKeyNoNodeCanUse) {
  const std::string failed_check =
      "a key that fails the RSA key check (a factor that is not prime, or numbers that are not "
      "those of its factors): peers would refuse everything it signs";
  const struct {
    const char* file;
    const rsa_helper::key_pair& pair;
    std::string why;
  } cases[] = {
      {"short.key", test_keys::rsa1024(),
       "a key of 1024 bits, which no node can use: a node's key has at least 2048"},
      {"shorter.key", test_keys::rsa512(),
       "a key of 512 bits, which no node can use: a node's key has at least 2048"},
      {"composite.key", test_keys::composite_prime2048(), failed_check},
  };
  const std::string db = dir_.string() + "/vellamesh.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(file(c.file), secret_hex(c.pair));
    const text_lines before = names_in(dir_);
    const text_lines pairs = stored();
    const run_outcome run = key_tool({"restore", ".", c.file});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err_lines(),
              text_lines{"vellamesh: error: " + dir_.string() + "/" + c.file +
                         " is not a node's secret_key (" + c.why + "); nothing was changed"});
    EXPECT_EQ(names_in(dir_), before);
    EXPECT_EQ(stored(), pairs);

    // Stored by other means, the check names it.
    test_support::query_file(file("vellamesh.db"), "UPDATE rsa SET privkey = ?, pubkey = ?",
                             {secret_hex(c.pair), public_hex(c.pair)});
    const run_outcome check = key_tool({"check", "."});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err_lines(), text_lines{"vellamesh: " + db + " holds " + c.why});
    test_support::query_file(file("vellamesh.db"), "UPDATE rsa SET privkey = ?, pubkey = ?",
                             {read_file(file("secret_key")), read_file(file("public_key"))});
  }
}

TEST_F(KeyToolTest, CheckNamesEachProblem) {
  const run_outcome fine = key_tool({"check", "."});
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(fine.out + fine.err, "");

  const std::string db = dir_.string() + "/vellamesh.db";
  write_file(file("public_key"), public_hex(test_keys::rsa2048()));
  ::chmod(file("vellamesh.db").c_str(), 0644);
  const run_outcome two = key_tool({"check", dir_.string()});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err_lines(),
            (text_lines{"vellamesh: " + dir_.string() +
                            "/public_key holds another key than the "
                            "node's pair",
                        "vellamesh: " + db + " is readable by others: chmod 600 " + db}));

  ::chmod(file("vellamesh.db").c_str(), 0600);
  test_support::query_file(file("vellamesh.db"), "UPDATE rsa SET privkey = NULL");
  EXPECT_EQ(key_tool({"check", "."}).err_lines(),
            text_lines{"vellamesh: " + db + " holds no usable private key"});
  fs::remove(file("vellamesh.db"));
  const run_outcome missing = key_tool({"check", "."});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err_lines(), text_lines{"vellamesh: " + db + " is missing"});
  EXPECT_FALSE(fs::exists(file("vellamesh.db"))) << "the check makes nothing";

  // Something else in the database's place is named for what it is.
  for (const auto& [make, kind] :
       {std::pair<std::function<void()>, std::string>{
            [&] { fs::create_directory(file("vellamesh.db")); }, "a folder"},
        {[&] { ::mkfifo(file("vellamesh.db").c_str(), 0600); }, "a FIFO"}}) {
    make();
    const run_outcome taken = key_tool({"check", "."});
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err_lines(),
              text_lines{"vellamesh: " + db + " is " + kind + ", not a database"});
    fs::remove(file("vellamesh.db"));
  }
}

// Run from another working directory that holds a copy of the node's own
// files: each command works on the folder named, takes the other paths
// named against the working directory, and leaves the working directory's
// files as they were.
TEST_F(KeyToolTest, CommandsFromAnotherWorkingDirectoryLeaveItsFilesAlone) {
  const std::string old_pub = read_file(file("public_key"));
  for (const char* name : {"vellamesh.db", "secret_key", "public_key", "config.json"})
    fs::copy_file(file(name), work_ / name);
  const auto& other = test_keys::rsa2048();
  write_file(work_ / "other.key", secret_hex(other));
  const std::string& node = node_from_work_;
  ASSERT_TRUE(node.starts_with("..")) << node;

  const run_outcome made = key_tool_in(work_, {"backup", node, "node.bak"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, backup_line(work_ / "node.bak", old_pub));
  const auto work_before = test_support::snapshot_of(work_);

  const run_outcome to_other = key_tool_in(work_, {"restore", node, "other.key"});
  ASSERT_EQ(to_other.status, 0) << to_other.err;
  EXPECT_EQ(stored(), text_lines{secret_hex(other) + " " + public_hex(other)});
  EXPECT_EQ(read_file(file("public_key")), public_hex(other));
  const text_lines aside = set_aside_names();
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(to_other.err, "vellamesh: set aside the key files of another key pair as " +
                              file(aside[1]).string() + " and " + file(aside[0]).string() +
                              ", before writing the new pair to secret_key and public_key\n" +
                              closing_line(public_hex(other)));

  const run_outcome pairs = key_tool_in(work_, {"pairs", node});
  EXPECT_EQ(pairs.status, 0) << pairs.err;
  ASSERT_EQ(pairs.out_lines().size(), 1u) << pairs.out;
  EXPECT_FALSE(pairs.out_lines()[0].ends_with(" current")) << "the node's pair, not the copy's";

  const run_outcome back = key_tool_in(work_, {"restore", node, "node.bak"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err_lines().back() + "\n", closing_line(old_pub));
  EXPECT_EQ(read_file(file("public_key")), old_pub);
  const run_outcome check = key_tool_in(work_, {"check", node});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out + check.err, "");

  EXPECT_EQ(test_support::snapshot_of(work_), work_before);
}

// Reached through a link, the folder a restore writes is named as the
// folder the files are in, as the node's own runs name it.
TEST_F(KeyToolTest, ARestoreThroughALinkNamesTheFolderItWrote) {
  fs::create_directory_symlink(dir_, work_ / "link");
  const run_outcome run = key_tool_in(work_, {"restore", "link", file("secret_key").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, closing_line(read_file(file("public_key"))));
}

// A key file that cannot be written is named as the folder's own, and the
// restore stops before anything changes, whichever working directory it
// runs from.
TEST_F(KeyToolTest, ARestoreThatCannotWriteAKeyFileNamesItAndChangesNothing) {
  ASSERT_EQ(key_tool({"backup", ".", beside("node.bak").string()}).status, 0);
  write_file(beside("other.key"), secret_hex(test_keys::rsa2048()));
  fs::remove(file("public_key"));
  fs::create_directory(file("public_key"));
  for (const char* from : {"other.key", "node.bak"}) {
    SCOPED_TRACE(from);
    const auto before = test_support::snapshot_of(dir_);
    const text_lines pairs = stored();
    const run_outcome run = key_tool_in(work_, {"restore", node_from_work_, from});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vellamesh: error: cannot write public_key: open: Is a directory\n");
    EXPECT_EQ(test_support::snapshot_of(dir_), before);
    EXPECT_EQ(stored(), pairs);
  }
}

// What is not a regular file, where the operator names a file or the
// commands read one of the node folder's, as the commands meet it.
struct not_a_file {
  const char* name;
  std::function<void(const fs::path&)> make;
};

void bind_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);  // the socket file stays
}

const not_a_file kNotAFile[] = {
    {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    {"a socket", bind_socket},
    {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
};

// Each command refuses it at once, naming it: none waits for a writer.
TEST_F(KeyToolTest, NoCommandWaitsOnAFileThatIsNone) {
  const std::string aside = "secret_key.20250314T091502Z";
  const struct {
    const char* command;
    std::string file;  // where the file that is none goes
    std::function<text_lines(const std::string&)> args;
    bool setup_tool = false;  // vellamesh rather than vellamesh-key
  } commands[] = {
      {"fingerprint", beside("f").string(),
       [](const std::string& f) {
         return text_lines{"fingerprint", f};
       }},
      {"restore", beside("f").string(),
       [](const std::string& f) {
         return text_lines{"restore", ".", f};
       }},
      {"backup", beside("f").string(),
       [](const std::string& f) {
         return text_lines{"backup", ".", f};
       }},
      {"pairs", file(aside).string(),
       [](const std::string&) {
         return text_lines{"pairs", "."};
       }},
      {"check", file("public_key").string(),
       [](const std::string&) {
         return text_lines{"check", "."};
       }},
      {"--test_add_node", beside("f").string(),
       [](const std::string& f) {
         return text_lines{"--test_add_node", f, "peer", "10.0.0.2", "4000"};
       },
       true},
  };
  for (const auto& kind : kNotAFile)
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(c.command) + " on " + kind.name);
      std::error_code ec;
      const std::string keep = c.file == file("public_key").string() ? read_file(c.file) : "";
      fs::remove(c.file, ec);
      kind.make(c.file);
      test_support::launch launch;
      launch.exe = c.setup_tool ? file("vellamesh") : fs::path(VELLAMESH_KEY_EXECUTABLE);
      launch.args = c.args(c.file);
      launch.cwd = dir_;
      launch.deadline = test_support::seconds(30);
      const run_outcome run = test_support::run(launch);
      EXPECT_FALSE(run.timed_out) << "it waited";
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find(fs::path(c.file).filename().string()), std::string::npos) << run.err;
      fs::remove(c.file, ec);
      if (!keep.empty()) write_file(c.file, keep);
    }
}

}  // namespace
