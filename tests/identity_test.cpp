// The node's identity as the operator meets it: which node a run worked
// on, key files of another pair kept rather than overwritten, the notes on
// command lines the tool does not take. The fatal statuses' lines are in
// fatal_condition_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/fingerprint.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/keys.h"
#include "setup/key_files.h"
#include "support/operator_notes.h"
#include "support/rows.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::lines;
using test_support::location_line;
using test_support::mode_of;
using test_support::NodeTest;
using test_support::read_file;
using test_support::run_outcome;
using test_support::run_vellamesh;
using test_support::temp_node;
using test_support::write_file;
using text_lines = std::vector<std::string>;

const text_lines kLoadRun = {"[setup]", "Welcome to the vellamesh setup!", "setup: load RSA keys"};

std::string real_path(const fs::path& path) { return fs::canonical(path).string(); }

// ---- Fingerprints ----

// The fingerprint of a fixed key, as `openssl dgst -sha256 -binary | base64`
// gives it for the key's DER, and of two known digests.
TEST(FingerprintTest, MatchesKnownDigests) {
  const std::string fixed_key =
      "30820122300d06092a864886f70d01010105000382010f003082010a0282010100b1e2420228593d"
      "6790ff897eadc6ecfc92d8a5689cb890df80ca835d50abca11fe2b60b991da119af952441f680803"
      "af3401141b9aa678e90d04fa5490b8c4e7bdfa85a5e4960166044fea4682abb89c12052a93b56684"
      "e600ace7f899d20546136d05670e0d76600908fe16b77d3fb831aac9db4d2f7ac6912dab73cbaa68"
      "b7863c6084a4902ca62d304f9a6a30a0903d0ff36bd94e4a136eb39b2bfc1ad394eb9178372b8e8a"
      "97594461deffaf9a2088f14b912e500ce08e316362ec70b1950aa0768aff4dba409d6d1fb31c2bc6"
      "706fe9e8685dfc2e3b4c1b16ced5319c86bd17a1e184e96f5003514f8e4dcbfe52a786223f0a85f9"
      "5b6a1e9256445fd0ed0203010001";
  EXPECT_EQ(fingerprint::of_key_hex(fixed_key),
            "SHA256:F43jUVaw4TeljGtWFlNxZ4sd5jDfTQYHgp64SKWeg7o");
  EXPECT_EQ(fingerprint::of_der({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(fingerprint::of_key_hex("616263"),
            "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
  EXPECT_THROW(fingerprint::of_key_hex("30zz"), common::Error);
}

TEST(FingerprintTest, IsTheDigestOfTheKeysDer) {
  for (const auto* pair : {&test_keys::rsa4096(), &test_keys::rsa2048()}) {
    const std::string pub_hex = rsa_helper::public_key_hex(pair->public_key);
    EXPECT_EQ(fingerprint::of_key_hex(pub_hex), test_support::expected_fingerprint(pub_hex));
    // Key hex in capitals spells the same bytes.
    std::string upper = pub_hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(fingerprint::of_key_hex(upper), test_support::expected_fingerprint(pub_hex));
  }
}

// ---- An initialised node, made by one first run and copied ----

class IdentityTest : public test_support::InitialisedNodeTest {
 protected:
  void SetUp() override {
    InitialisedNodeTest::SetUp();
    pub_hex = read_file(node.work_dir() / "public_key");
    prv_hex = read_file(node.work_dir() / "secret_key");
  }
  std::string in_work(const std::string& clause) const {
    return "; in " + real_path(node.work_dir()) + ": " + clause +
           " (the node's key pair is in the database)";
  }
  std::string pub_hex, prv_hex;
};

TEST_F(IdentityTest, EveryRunEndsNamingTheDatabaseAndTheKey) {
  const test_support::first_run_result& first = test_support::first_run();
  EXPECT_EQ(first.outcome.err, location_line(first.node.database_path(), pub_hex));
  const run_outcome again = run_vellamesh(node);
  EXPECT_EQ(again.out_lines(), kLoadRun);
  EXPECT_EQ(again.err, location_line(node.database_path(), pub_hex));
  EXPECT_EQ(lines(again.err)[0].size(), lines(again.err)[0].find("SHA256:") + 50)
      << "a 43-character fingerprint ends the line";
}

// What the closing line says about key files that do not hold the pair.
TEST_F(IdentityTest, ClosingLineSaysWhatTheKeyFilesHold) {
  const std::string other_pub = rsa_helper::public_key_hex(test_keys::other2048().public_key);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string clause;
  } cases[] = {
      {"public_key removed", [](const fs::path& w) { fs::remove(w / "public_key"); },
       "secret_key matches, public_key is missing"},
      {"public_key of another node",
       [&](const fs::path& w) { write_file(w / "public_key", other_pub); },
       "secret_key matches, public_key holds another key"},
      {"secret_key a directory",
       [](const fs::path& w) {
         fs::remove(w / "secret_key");
         fs::create_directory(w / "secret_key");
       },
       "secret_key cannot be read, public_key matches"},
      {"a line feed after the public key",
       [&](const fs::path& w) { write_file(w / "public_key", pub_hex + "\n"); },
       "secret_key matches, public_key holds another key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_node copy(false);
    test_support::copy_node(node, copy);
    c.change(copy.work_dir());
    const run_outcome run = run_vellamesh(copy);
    EXPECT_EQ(run.out_lines(), kLoadRun);
    EXPECT_EQ(run.err, location_line(copy.database_path(), pub_hex,
                                     "; in " + real_path(copy.work_dir()) + ": " + c.clause +
                                         " (the node's key pair is in the database)"));
  }
}

// The same executable run from another folder uses the same node, whose
// key files are elsewhere: the line says so.
TEST_F(IdentityTest, RunFromAnotherFolderSaysTheKeyFilesAreNotThere) {
  run_vellamesh(node);  // puts the executable into the program directory
  const fs::path elsewhere = node.work_dir().parent_path() / "elsewhere";
  fs::create_directory(elsewhere);
  test_support::launch launch = node.tool();
  launch.cwd = elsewhere;
  const run_outcome run = test_support::run(launch);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, location_line(node.database_path(), pub_hex,
                                   test_support::no_key_files_clause(elsewhere)));
}

// A lost database means a new pair; the key files of the old one are kept
// beside the new ones, the secret one owner-only, never overwritten.
TEST_F(IdentityTest, LostDatabaseKeepsTheOldKeyFilesAside) {
  fs::permissions(node.work_dir() / "secret_key", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read |
                                                      fs::perms::others_read);
  // Each loss keeps the pair before it, and never over the set-aside of an
  // earlier one. Whether two losses fall in one second is the clock's
  // choice, so the attempt numbers of one second are SetAsideTest's, with
  // the time fixed.
  std::map<std::string, std::string> kept;  // set-aside name -> contents
  std::string old_pub = pub_hex, old_prv = prv_hex;
  for (int loss = 1; loss <= 2; ++loss) {
    SCOPED_TRACE(loss);
    fs::remove(node.database_path());
    const run_outcome run = run_vellamesh(node);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string new_pub = read_file(node.work_dir() / "public_key");
    EXPECT_NE(new_pub, old_pub);
    EXPECT_EQ(run.out_lines().back(), "Pubkey= " + new_pub);

    std::map<std::string, std::string> now;
    for (const auto& entry : fs::directory_iterator(node.work_dir()))
      if (entry.path().filename().string().find('.') != std::string::npos &&
          entry.path().filename() != "config.json")
        now[entry.path().filename().string()] = read_file(entry.path());
    // The earlier set-asides are as they were; two new ones have come.
    for (const auto& [name, contents] : kept) EXPECT_EQ(now[name], contents) << name;
    ASSERT_EQ(now.size(), kept.size() + 2);
    std::string secret_name, public_name;
    for (const auto& [name, contents] : now) {
      if (kept.count(name)) continue;
      EXPECT_TRUE(test_support::is_set_aside_name(name)) << name;
      (name.starts_with("secret_key.") ? secret_name : public_name) = name;
    }
    EXPECT_EQ(now[secret_name], old_prv);
    EXPECT_EQ(now[public_name], old_pub);
    EXPECT_EQ(secret_name.substr(11), public_name.substr(11)) << "one time for the pair";
    EXPECT_EQ(mode_of(node.work_dir() / secret_name), 0600u);
    EXPECT_EQ(mode_of(node.work_dir() / public_name), 0644u);

    const std::string work = real_path(node.work_dir());
    EXPECT_EQ(run.err, "vellamesh: set aside the key files of another key pair as " + work + "/" +
                           secret_name + " and " + work + "/" + public_name +
                           ", before writing the new pair to secret_key and public_key\n" +
                           location_line(node.database_path(), new_pub));
    kept = now;
    old_pub = new_pub;
    old_prv = read_file(node.work_dir() / "secret_key");
  }
}

// A new pair over key files of which only one is left: that one is kept.
TEST_F(IdentityTest, LostDatabaseKeepsALonePublicKey) {
  fs::remove(node.database_path());
  fs::remove(node.work_dir() / "secret_key");
  const run_outcome run = run_vellamesh(node);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(node.work_dir()))
    if (entry.path().filename().string().starts_with("public_key."))
      kept.push_back(entry.path().filename());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(node.work_dir() / kept[0]), pub_hex);
  EXPECT_EQ(lines(run.err).at(0), "vellamesh: set aside the key files of another key pair as " +
                                      real_path(node.work_dir()) + "/" + kept[0] +
                                      ", before writing the new pair to secret_key and public_key");
}

// ---- Setting key files aside, with the time fixed ----

class SetAsideTest : public NodeTest {
 protected:
  static constexpr std::time_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC
  void key_files(const std::string& prv, const std::string& pub) {
    write_file(node.work_dir() / "secret_key", prv);
    write_file(node.work_dir() / "public_key", pub);
  }
  std::vector<fs::path> set_aside() {
    return key_files::set_aside_other_pair("NEW-PRV", "NEW-PUB", kNow);
  }
};

TEST_F(SetAsideTest, NamesEndInTheUtcTime) {
  EXPECT_EQ(key_files::set_aside_name("secret_key", kNow), "secret_key.20231114T221320Z");
  EXPECT_EQ(key_files::set_aside_name("public_key", 0, 1), "public_key.19700101T000000Z");
  EXPECT_EQ(key_files::set_aside_name("public_key", kNow, 3), "public_key.3.20231114T221320Z");
}

TEST_F(SetAsideTest, SameSecondNeverOverwritesAnEarlierOne) {
  key_files("prv-1", "pub-1");
  ::chmod("secret_key", 0644);
  EXPECT_EQ(set_aside(),
            (std::vector<fs::path>{"secret_key.20231114T221320Z", "public_key.20231114T221320Z"}));
  EXPECT_EQ(mode_of("secret_key.20231114T221320Z"), 0600u);
  EXPECT_FALSE(fs::exists("secret_key"));
  key_files("prv-2", "pub-2");
  EXPECT_EQ(set_aside(), (std::vector<fs::path>{"secret_key.2.20231114T221320Z",
                                                "public_key.2.20231114T221320Z"}));
  // Only the public name of the third attempt is taken: both move on.
  write_file(node.work_dir() / "public_key.3.20231114T221320Z", "someone's file");
  key_files("prv-3", "pub-3");
  EXPECT_EQ(set_aside(), (std::vector<fs::path>{"secret_key.4.20231114T221320Z",
                                                "public_key.4.20231114T221320Z"}));
  EXPECT_EQ(read_file("secret_key.20231114T221320Z"), "prv-1");
  EXPECT_EQ(read_file("public_key.2.20231114T221320Z"), "pub-2");
  EXPECT_EQ(read_file("public_key.3.20231114T221320Z"), "someone's file");
  EXPECT_EQ(read_file("public_key.4.20231114T221320Z"), "pub-3");
}

TEST_F(SetAsideTest, OnlyKeyFilesOfAnotherPairGo) {
  key_files("NEW-PRV", "NEW-PUB");
  EXPECT_TRUE(set_aside().empty());
  EXPECT_EQ(read_file("secret_key"), "NEW-PRV");

  // A link is moved as a link, and the file it names is left as it is.
  fs::remove("public_key");
  write_file(node.work_dir() / "elsewhere", "old-prv");
  ::chmod("elsewhere", 0644);
  fs::remove("secret_key");
  fs::create_symlink("elsewhere", "secret_key");
  EXPECT_EQ(set_aside(), std::vector<fs::path>{"secret_key.20231114T221320Z"});
  EXPECT_TRUE(fs::is_symlink("secret_key.20231114T221320Z"));
  EXPECT_EQ(mode_of("elsewhere"), 0644u);
}

// A directory of either name, which the write would refuse, fails the
// set-aside before anything moves.
TEST_F(SetAsideTest, ADirectoryInTheWayMovesNothing) {
  for (const char* directory : {"secret_key", "public_key"}) {
    SCOPED_TRACE(directory);
    key_files("prv-1", "pub-1");
    fs::remove(directory);
    fs::create_directory(directory);
    EXPECT_THROW(set_aside(), common::Error);
    EXPECT_EQ(test_support::names_in(node.work_dir()),
              (std::vector<std::string>{"public_key", "secret_key"}));
    fs::remove_all(directory);
  }
}

// ---- Command lines the tool passes over ----

// Every command line that is not one the tool takes runs the
// initialisation, which loads the node, and names what it passed over
// first; nothing is registered.
TEST_F(IdentityTest, PassedOverArgumentsAreNamedBeforeTheRun) {
  const std::string usage =
      "; the tool takes no arguments (initialise the node), --generate, --testrun or "
      "--test_add_node KEYFILE NAME IP PORT";
  const auto not_four = [&usage](int given) {
    return "--test_add_node takes four arguments, KEYFILE NAME IP PORT, not " +
           std::to_string(given) + "; nothing was registered and the node is initialised instead" +
           usage;
  };
  const struct {
    text_lines args;
    std::string note;  // empty: none
  } cases[] = {
      {{}, ""},
      {{"--generate"}, ""},
      {{"--help"}, "arguments not recognised: \"--help\"; the node is initialised instead" + usage},
      {{"x", "--generate"},
       "arguments not recognised: \"x\" \"--generate\"; the node is initialised instead" + usage},
      {{"two\nlines", ""},
       "arguments not recognised: \"two\\x0alines\" \"\"; the node is initialised instead" + usage},
      {{"--test_add_node", "a", "b", "c"}, not_four(3)},
      {{"--test_add_node", "a", "b", "c", "d", "e"}, not_four(5)},
      // A key file that could be registered changes nothing.
      {{"--test_add_node", "peer.key", "peer", "10.0.0.7"}, not_four(3)},
      {{"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001", "extra"}, not_four(5)},
      {{"--generate", "ignored", "--testrun"},
       "ignored the arguments after --generate: \"ignored\" \"--testrun\""},
  };
  write_file(node.work_dir() / "peer.key",
             "30820122300d06092a864886f70d01010105000382010f003082010a0282010100c3a1f00d");
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& arg : c.args) trace += " " + arg;
    SCOPED_TRACE(c.args.empty() ? "(none)" : trace);
    const run_outcome run = run_vellamesh(node, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out_lines(), kLoadRun);
    const std::string location = location_line(node.database_path(), pub_hex);
    EXPECT_EQ(run.err, c.note.empty() ? location : "vellamesh: " + c.note + "\n" + location);
  }
  EXPECT_EQ(test_support::row_count("node"), 0) << "a node was registered";
}

}  // namespace
