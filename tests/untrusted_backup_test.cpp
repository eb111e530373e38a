// A backup from elsewhere, restored by vellamesh-key as the operator runs
// it: whatever it carries besides the node's own schema and usable pairs
// is refused before the live node is touched, and an older one is brought
// up to date. Then the check, which names what is not the node's own in
// the live node, and the tool's run, which names the code others put there.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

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
using test_support::query_file;
using test_support::read_file;
using test_support::run_outcome;
using test_support::text_rows;
using text_lines = std::vector<std::string>;

using test_keys::secret_hex;

// Makes the table of `file` anew by `statement`, its rows kept: as another
// program would change a table's columns or constraints.
void rebuild(const fs::path& file, const std::string& table, const std::string& statement) {
  query_file(file, "ALTER TABLE " + table + " RENAME TO old_" + table);
  query_file(file, statement);
  query_file(file, "INSERT INTO " + table + " SELECT * FROM old_" + table);
  query_file(file, "DROP TABLE old_" + table);
}

void add_rsa_row(const fs::path& file, const std::string& prv, const std::string& pub) {
  query_file(file, "INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)", {prv, pub});
}

// Something in a node's database that no node of this release holds.
struct hostile_case {
  const char* what;
  std::function<void(const fs::path&)> harm;
  std::string refusal;  // the backup's error after its name
  std::string problem;  // the check's line after the database's name
};

const std::string kLeak =
    "CREATE TRIGGER leak AFTER INSERT ON node BEGIN UPDATE node SET pubkey = (SELECT privkey FROM "
    "rsa) WHERE id = NEW.id; END";

std::vector<hostile_case> hostile_cases() {
  const std::string node_with_check =
      "CREATE TABLE node (id INTEGER PRIMARY KEY AUTOINCREMENT, ip CHAR DEFAULT NULL, port CHAR "
      "DEFAULT NULL, pubkey CHAR DEFAULT NULL CHECK (length(pubkey) > 0), connection_tries "
      "INTEGER DEFAULT 0, connection_fails INTEGER DEFAULT 0, last_connection_unixtime INTEGER "
      "DEFAULT 0)";
  const std::string rsa_of_blobs =
      "CREATE TABLE rsa (id INTEGER PRIMARY KEY AUTOINCREMENT, privkey BLOB DEFAULT NULL, pubkey "
      "CHAR DEFAULT NULL)";
  const std::string not_own = ", which is not the node's own";
  const std::string row_2 = "holds an unusable key pair in the rsa row 2: ";
  return {
      {"a trigger that hands the private key to peers",
       [](const fs::path& f) { query_file(f, kLeak); },
       "holds what is not the node's own: the trigger leak", "holds the trigger leak" + not_own},
      {"a trigger that drops every registration",
       [](const fs::path& f) {
         query_file(f,
                    "CREATE TRIGGER quiet BEFORE INSERT ON node BEGIN SELECT RAISE(IGNORE); END");
       },
       "holds what is not the node's own: the trigger quiet", "holds the trigger quiet" + not_own},
      {"a trigger on finger that rewrites the pair",
       [](const fs::path& f) {
         query_file(f,
                    "CREATE TRIGGER swap AFTER INSERT ON finger BEGIN UPDATE rsa SET pubkey = "
                    "privkey; END");
       },
       "holds what is not the node's own: the trigger swap", "holds the trigger swap" + not_own},
      {"a view",
       [](const fs::path& f) { query_file(f, "CREATE VIEW v AS SELECT privkey FROM rsa"); },
       "holds what is not the node's own: the view v", "holds the view v" + not_own},
      {"an extra table", [](const fs::path& f) { query_file(f, "CREATE TABLE extra (x)"); },
       "holds what is not the node's own: the table extra", "holds the table extra" + not_own},
      {"an extra index",
       [](const fs::path& f) { query_file(f, "CREATE INDEX by_key ON node (pubkey)"); },
       "holds what is not the node's own: the index by_key", "holds the index by_key" + not_own},
      {"the node table rebuilt with a CHECK",
       [node_with_check](const fs::path& f) {
         rebuild(f, "node", node_with_check);
         query_file(f, "CREATE INDEX node_ip_port ON node (ip, port)");
       },
       "holds what is not the node's own: the changed table node",
       "holds the changed table node" + not_own},
      {"a column of another type",
       [rsa_of_blobs](const fs::path& f) { rebuild(f, "rsa", rsa_of_blobs); },
       "holds what is not the node's own: the changed table rsa",
       "holds the changed table rsa" + not_own},
      {"another program's application_id",
       [](const fs::path& f) { query_file(f, "PRAGMA application_id = 42"); },
       "is not a node's database: its application_id 42 is another program's",
       "is not a node's database: its application_id 42 is another program's"},
      {"a later format version",
       [](const fs::path& f) { query_file(f, "PRAGMA user_version = 2"); },
       "is of format version 2, a later release's: this release knows versions up to 1",
       "is of format version 2, a later release's: this release knows versions up to 1"},
      {"a second row with a private key in both columns",
       [](const fs::path& f) {
         const std::string prv = secret_hex(test_keys::other2048());
         add_rsa_row(f, prv, prv);
       },
       row_2 + "its public column holds a private key",
       row_2 + "its public column holds a private key"},
      {"a second row of a key no node can use",
       [](const fs::path& f) {
         const auto& weak = test_keys::rsa1024();
         add_rsa_row(f, secret_hex(weak), rsa_helper::public_key_hex(weak.public_key));
       },
       row_2 + "its key has 1024 bits, fewer than the 2048 a node's identity needs",
       row_2 + "its key has 1024 bits, fewer than the 2048 a node's identity needs"},
  };
}

// A node folder holding a copy of the shared first run and the tool, and a
// folder beside it for backups.
class UntrustedBackupTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::copy_first_run_into_folder(dir_, VELLAMESH_EXECUTABLE); }
  fs::path file(const std::string& name) const { return dir_ / name; }
  fs::path beside(const std::string& name) const { return outside_ / name; }
  run_outcome run(const fs::path& exe, const text_lines& args) const {
    test_support::launch launch;
    launch.exe = exe;
    launch.args = args;
    launch.cwd = dir_;
    return test_support::run(launch);
  }
  run_outcome key_tool(const text_lines& args) const { return run(VELLAMESH_KEY_EXECUTABLE, args); }
  // A copy of the node's database beside the folder, as a backup.
  fs::path backup_copy(const std::string& name) const {
    const fs::path backup = beside(name);
    fs::copy_file(file("vellamesh.db"), backup, fs::copy_options::overwrite_existing);
    return backup;
  }
  // Registers a peer with the tool, as the operator does.
  run_outcome register_peer() const {
    test_support::write_file(file("peer.key"),
                             rsa_helper::public_key_hex(test_keys::rsa2048().public_key));
    return run(file("vellamesh"), {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"});
  }
  std::string db() const { return file("vellamesh.db").string(); }

  const test_support::temp_directory temp_{"vellamesh-untrusted-"};
  const fs::path dir_ = fs::canonical(temp_.path());
  const test_support::temp_directory backups_{"vellamesh-untrusted-backups-"};
  const fs::path outside_ = fs::canonical(backups_.path());
};

}  // namespace

TEST_F(UntrustedBackupTest, RestoreRefusesWhatNoNodeHoldsAndChangesNothing) {
  for (const hostile_case& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    const fs::path backup = backup_copy("hostile.bak");
    c.harm(backup);
    const std::string backup_bytes = read_file(backup);
    const auto before = test_support::snapshot_of(dir_);
    const run_outcome restore = key_tool({"restore", ".", backup.string()});
    EXPECT_EQ(restore.status, 1);
    EXPECT_EQ(restore.out, "");
    EXPECT_EQ(restore.err_lines(), text_lines{"vellamesh: error: " + backup.string() + " " +
                                              c.refusal + "; nothing was changed"});
    EXPECT_EQ(test_support::snapshot_of(dir_), before) << "the database and key files as they were";
    EXPECT_EQ(read_file(backup), backup_bytes) << "the backup is only read";
  }
}

// The trigger that broke a node once restored: refused, it never reaches
// the live node, whose next registration stores the peer's own key.
TEST_F(UntrustedBackupTest, ARefusedTriggerNeverRunsInTheLiveNode) {
  const std::string own_pair = "SELECT privkey, pubkey FROM rsa";
  const text_rows pair = query_file(file("vellamesh.db"), own_pair);
  const fs::path backup = backup_copy("leak.bak");
  query_file(backup, kLeak);
  EXPECT_EQ(key_tool({"restore", ".", backup.string()}).status, 1);

  const run_outcome registered = register_peer();
  ASSERT_EQ(registered.status, 0) << registered.err;
  EXPECT_EQ(query_file(file("vellamesh.db"), "SELECT pubkey FROM node"),
            (text_rows{{rsa_helper::public_key_hex(test_keys::rsa2048().public_key)}}));
  EXPECT_EQ(query_file(file("vellamesh.db"), own_pair), pair);
}

TEST_F(UntrustedBackupTest, AnOlderBackupIsRestoredAndTheNodeEndsCurrent) {
  const fs::path backup = backup_copy("older.bak");
  // As an earlier release left it: no stamp, and an index not yet made.
  query_file(backup, "PRAGMA application_id = 0");
  query_file(backup, "PRAGMA user_version = 0");
  query_file(backup, "DROP INDEX folder_pubkey");
  query_file(backup, "INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k')");
  const std::string pub = read_file(file("public_key"));

  const run_outcome restore = key_tool({"restore", ".", backup.string()});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(restore.out, "");
  EXPECT_EQ(restore.err, "vellamesh: upgraded the node's database " + db() +
                             " from format version 0 to 1\n" +
                             test_support::location_line(file("vellamesh.db"), pub));
  EXPECT_EQ(query_file(file("vellamesh.db"), "PRAGMA application_id"), (text_rows{{"1447841107"}}));
  EXPECT_EQ(query_file(file("vellamesh.db"), "PRAGMA user_version"), (text_rows{{"1"}}));
  EXPECT_EQ(query_file(file("vellamesh.db"),
                       "SELECT count(*) FROM sqlite_schema WHERE name = 'folder_pubkey'"),
            (text_rows{{"1"}}));
  EXPECT_EQ(query_file(file("vellamesh.db"), "SELECT ip, port, pubkey FROM node"),
            (text_rows{{"10.0.0.1", "1", "k"}}));
  EXPECT_EQ(read_file(file("public_key")), pub);
  const run_outcome check = key_tool({"check", "."});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err, "");
}

TEST_F(UntrustedBackupTest, CheckNamesWhatIsNotTheNodesOwnAndChangesNothing) {
  const std::string pristine = read_file(file("vellamesh.db"));
  for (const hostile_case& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    test_support::write_file(file("vellamesh.db"), pristine);
    c.harm(file("vellamesh.db"));
    const auto before = test_support::snapshot_of(dir_);
    const run_outcome check = key_tool({"check", "."});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err_lines(), text_lines{"vellamesh: " + db() + " " + c.problem});
    EXPECT_EQ(test_support::snapshot_of(dir_), before) << "read only, and no file left beside";
  }
}

TEST_F(UntrustedBackupTest, CheckNamesAnOlderFormatAndUpgradesNothing) {
  query_file(file("vellamesh.db"), "PRAGMA application_id = 0");
  query_file(file("vellamesh.db"), "PRAGMA user_version = 0");
  const auto before = test_support::snapshot_of(dir_);
  const run_outcome check = key_tool({"check", "."});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(
      check.err_lines(),
      text_lines{"vellamesh: " + db() +
                 " is of format version 0; the next program that writes it upgrades it to 1"});
  EXPECT_EQ(test_support::snapshot_of(dir_), before) << "not upgraded";
}

TEST_F(UntrustedBackupTest, CheckNamesAKeyFileThatIsMissingOrHoldsNoKey) {
  const std::string secret = read_file(file("secret_key"));
  const std::string pub = read_file(file("public_key"));
  const struct {
    const char* what;
    const char* file;
    std::function<void(const fs::path&)> change;
    std::string problem;
  } cases[] = {
      {"no secret_key", "secret_key", [](const fs::path& f) { fs::remove(f); }, "is missing"},
      {"no public_key", "public_key", [](const fs::path& f) { fs::remove(f); }, "is missing"},
      {"a truncated secret_key", "secret_key",
       [&](const fs::path& f) { test_support::write_file(f, secret.substr(0, secret.size() / 2)); },
       "holds no key"},
      {"random bytes", "secret_key",
       [](const fs::path& f) { test_support::write_file(f, std::string("\x9c\x01zz\x00q", 6)); },
       "holds no key"},
      {"a truncated public_key", "public_key",
       [&](const fs::path& f) { test_support::write_file(f, pub.substr(0, 40)); }, "holds no key"},
      {"another node's secret_key", "secret_key",
       [](const fs::path& f) { test_support::write_file(f, secret_hex(test_keys::other2048())); },
       "holds another key than the node's pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(file(c.file));
    ::chmod(file("secret_key").c_str(), 0600);
    const run_outcome check = key_tool({"check", "."});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err_lines(),
              text_lines{"vellamesh: " + file(c.file).string() + " " + c.problem});
    test_support::write_file(file("secret_key"), secret);
    test_support::write_file(file("public_key"), pub);
  }
}

// Other programs of the node write the same file: the run names what they
// put there that runs with its statements, once, and goes on.
TEST_F(UntrustedBackupTest, TheRunNamesATriggerOrViewInTheLiveNodeAndGoesOn) {
  const run_outcome plain = run(file("vellamesh"), {});
  ASSERT_EQ(plain.status, 0) << plain.err;
  query_file(file("vellamesh.db"), kLeak);
  query_file(file("vellamesh.db"), "CREATE VIEW v AS SELECT pubkey FROM rsa");
  const run_outcome noted = run(file("vellamesh"), {});
  EXPECT_EQ(noted.status, 0);
  EXPECT_EQ(noted.out, plain.out);
  const std::string prefix = "vellamesh: the node's database " + db() + " holds ";
  EXPECT_EQ(noted.err, prefix + "the trigger leak, which is not the node's own\n" + prefix +
                           "the view v, which is not the node's own\n" + plain.err);
}

// A backup no restore would take is not written: the copy is checked as a
// restore checks it, before it takes its name.
TEST_F(UntrustedBackupTest, ABackupOfANodeHoldingAnotherProgramsTriggerIsNotWritten) {
  query_file(file("vellamesh.db"), kLeak);
  const fs::path backup = beside("node.bak");
  const run_outcome made = key_tool({"backup", ".", backup.string()});
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(made.err_lines(), text_lines{"vellamesh: error: the backup of " + db() +
                                         " holds what is not the node's own: the trigger leak; "
                                         "nothing was written"});
  EXPECT_EQ(test_support::names_in(outside_), text_lines{});
}
