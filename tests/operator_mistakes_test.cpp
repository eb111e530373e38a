// An operator's mistakes as the tool meets them: key material others can
// read, a config.json the node cannot use or that is not a file, the
// node's own key given for registration (a private key is
// key_text_test's), and a file in the
// database's place that is not a node's database. Each is named on
// standard error with what to do, and nothing the operator made is changed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vellamesh/cryptography/rsa_helper.h"
#include "support/database_file.h"
#include "support/operator_notes.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::lines;
using test_support::mode_of;
using test_support::read_file;
using test_support::run_outcome;
using test_support::run_vellamesh;
using test_support::write_file;
using text_lines = std::vector<std::string>;

const std::string kLoadLine = "Load up public key and insert it into our database:";
const text_lines kLoadRun = {"[setup]", "Welcome to the vellamesh setup!", "setup: load RSA keys"};

std::string real(const fs::path& path) { return fs::canonical(path).string(); }

std::string exposed(const fs::path& path, const char* how = "readable") {
  return "vellamesh: warning: " + real(path) + " is " + how + " by others: chmod 600 " + real(path);
}

// The closing line of a run of `node`, without its line feed.
std::string closing_line(const test_support::temp_node& node) {
  const std::string line =
      test_support::location_line(node.database_path(), read_file(node.file("public_key")));
  return line.substr(0, line.size() - 1);
}

// ---- Modes ----

class ModeWarningTest : public test_support::InitialisedNodeTest {};

TEST_F(ModeWarningTest, KeyMaterialOthersCanReadIsNamedWithTheFix) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> modes;  // "" for the database
    text_lines warnings;  // file names, "" for the database, each with its kind
  } cases[] = {
      {"owner-only", {}, {}},
      {"a database copied with cp", {{"", 0644}}, {""}},
      {"secret_key readable by its group", {{"secret_key", 0640}}, {"secret_key"}},
      {"secret_key writable by others", {{"secret_key", 0602}}, {"secret_key:writable"}},
      {"a set-aside secret key and the database",
       {{"secret_key.20250314T091502Z", 0644}, {"", 0666}},
       {"", "secret_key.20250314T091502Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [file, mode] : c.modes) {
      const fs::path path = file.empty() ? node.database_path() : node.file(file);
      if (!fs::exists(path)) write_file(path, read_file(node.file("secret_key")));
      ::chmod(path.c_str(), mode);
    }
    const run_outcome run = run_vellamesh(node);
    EXPECT_EQ(run.status, 0) << run.err;
    text_lines expected;
    for (const std::string& entry : c.warnings) {
      const std::string file = entry.substr(0, entry.find(':'));
      const fs::path path = file.empty() ? node.database_path() : node.file(file);
      expected.push_back(exposed(path, entry.ends_with(":writable") ? "writable" : "readable"));
    }
    expected.push_back(closing_line(node));
    EXPECT_EQ(run.err_lines(), expected);
    // The tool changes no mode the operator set.
    for (const auto& [file, mode] : c.modes)
      EXPECT_EQ(mode_of(file.empty() ? node.database_path() : node.file(file)), mode) << file;
    for (const auto& [file, mode] : c.modes)
      ::chmod((file.empty() ? node.database_path() : node.file(file)).c_str(), 0600);
  }
}

TEST_F(ModeWarningTest, ARegistrationNamesThemToo) {
  ::chmod(node.database_path().c_str(), 0644);
  write_file(node.file("peer.key"), rsa_helper::public_key_hex(test_keys::rsa2048().public_key));
  const run_outcome run =
      run_vellamesh(node, {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err_lines().back(), exposed(node.database_path()));
}

// ---- config.json ----

TEST_F(ModeWarningTest, AConfigurationTheNodeCannotUseIsNamedAndLeftAlone) {
  const std::string where = real(node.work_dir()) + "/config.json";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string warning;
  } cases[] = {
      {"damaged", [](const fs::path& f) { write_file(f, "{\"ip\": \"127.0.0.1\", "); },
       where + " does not give this node's address (config.json is not valid JSON: "},
      {"without a port", [](const fs::path& f) { write_file(f, "{\"ip\": \"127.0.0.1\"}"); },
       where + " does not give this node's address (config.json has no \"port\" member); it is "
               "left as it is: mend it, or move it away to get the default file"},
      {"a link into a disk not mounted",
       [](const fs::path& f) { fs::create_symlink("/nonexistent-disk/config.json", f); },
       where + " is a symbolic link to a missing file; it is left as it is, and no default "
               "configuration is written"},
      {"a FIFO", [](const fs::path& f) { ::mkfifo(f.c_str(), 0644); },
       where + " is a FIFO; it is left as it is, and no default configuration is written"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); },
       where + " is a folder; it is left as it is, and no default configuration is written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(node.file("config.json"));
    c.make(node.file("config.json"));
    const auto before = test_support::snapshot(node);
    const run_outcome run = run_vellamesh(node);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out_lines(), kLoadRun) << "no default configuration is written";
    ASSERT_EQ(run.err_lines().size(), 2u) << run.err;
    EXPECT_EQ(run.err_lines()[0].rfind("vellamesh: warning: " + c.warning, 0), 0u)
        << run.err_lines()[0];
    EXPECT_EQ(run.err_lines()[1], closing_line(node));
    EXPECT_EQ(test_support::changes_since(node, before), text_lines{});
    fs::remove_all(node.file("config.json"));
  }
}

// ---- Registration ----

class RegistrationMistakeTest : public test_support::InitialisedNodeTest {
 protected:
  run_outcome add(const std::string& text) {
    write_file(node.file("peer.key"), text);
    return add_again();
  }
  run_outcome add_again() {
    return run_vellamesh(node, {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"});
  }
  std::size_t node_rows() const {
    return test_support::query_file(node.database_path(), "SELECT id FROM node").size();
  }
};

TEST_F(RegistrationMistakeTest, TheNodesOwnKeyIsStoredWithAWarning) {
  const std::string own = read_file(node.file("public_key"));
  const run_outcome run = add(own + "\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(node_rows(), 1u) << "stored as asked";
  const text_lines err = run.err_lines();
  ASSERT_EQ(err.size(), 3u) << run.err;
  EXPECT_EQ(err[1],
            "vellamesh: warning: \"peer.key\" holds this node's own public key, not a peer's; it "
            "is stored as asked, but a node never reaches itself through it");
  EXPECT_EQ(err[2].rfind("vellamesh: registered the node at IP 10.0.0.7 port 17001, public key " +
                             test_support::expected_fingerprint(own),
                         0),
            0u);
  // A peer's key gets no such warning.
  const run_outcome peer = add(rsa_helper::public_key_hex(test_keys::rsa2048().public_key));
  EXPECT_EQ(peer.err_lines().size(), 1u) << peer.err;
}

// ---- A file in the database's place ----

TEST(ForeignDatabaseTest, IsNamedAndLeftAsItIs) {
  const struct {
    const char* name;
    std::string sql;  // run on the file first; "" leaves it empty
    std::string what;
  } cases[] = {
      {"an empty file", "", "it has none of the node's tables"},
      {"another program's database", "CREATE TABLE notes (text)",
       "it has none of the node's tables"},
      {"a database without its key table",
       "CREATE TABLE node (id); CREATE TABLE data_owned (id); CREATE TABLE data_shared (id); "
       "CREATE TABLE finger (id); CREATE TABLE address (id); CREATE TABLE folder (id)",
       "it lacks the table rsa"},
  };
  for (const auto& c : cases) {
    for (const text_lines& args :
         {text_lines{}, text_lines{"--test_add_node", "k", "n", "10.0.0.7", "1"}}) {
      SCOPED_TRACE(std::string(c.name) + (args.empty() ? "" : ", registration"));
      test_support::temp_node node;
      write_file(node.database_path(), "");
      ::chmod(node.database_path().c_str(), 0600);
      if (!c.sql.empty()) test_support::query_file(node.database_path(), c.sql);
      write_file(node.file("k"), rsa_helper::public_key_hex(test_keys::rsa2048().public_key));
      const std::string bytes = read_file(node.database_path());
      const auto before = test_support::snapshot(node);
      const run_outcome run = run_vellamesh(node, args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err_lines(),
                text_lines{"vellamesh: error: " + real(node.database_path()) +
                           " is not a node's database (" + c.what +
                           "); move it away to make a new node there, or put the node's database "
                           "back in its place"});
      EXPECT_EQ(read_file(node.database_path()), bytes);
      EXPECT_EQ(test_support::changes_since(node, before), text_lines{});
    }
  }
}

}  // namespace
