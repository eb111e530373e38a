// The README's recipes, run as written: each shell block marked
// "<!-- recipe: NAME -->" is taken from README.md and run with sh -eu in a
// copy of the clone (scripts/run-node, with a scripts/build that copies the
// built programs into place) and a home folder of its own, and what it
// leaves is compared with what the README says.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/clone_copy.h"
#include "support/database_file.h"
#include "support/files.h"
#include "support/operator_notes.h"
#include "support/process.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::run_outcome;
using test_support::write_file;
using text_lines = std::vector<std::string>;

const fs::path kSourceDir = test_support::source_dir();

// The marked shell blocks of the README, by name.
std::map<std::string, std::string> recipes() {
  std::map<std::string, std::string> found;
  std::istringstream readme(read_file(kSourceDir / "README.md"));
  const std::string marker = "<!-- recipe: ";
  std::string line;
  std::string name;
  bool in_block = false;
  while (std::getline(readme, line)) {
    if (line.starts_with(marker)) {
      name = line.substr(marker.size(), line.find(" -->") - marker.size());
    } else if (!name.empty() && !in_block && line == "```sh") {
      in_block = true;
    } else if (in_block && line == "```") {
      in_block = false;
      name.clear();
    } else if (in_block) {
      found[name] += line + "\n";
    }
  }
  return found;
}

// The lines of the README's block marked "<!-- output: NAME -->".
text_lines shown_output(const std::string& name) {
  std::istringstream readme(read_file(kSourceDir / "README.md"));
  std::string line;
  while (std::getline(readme, line) && line != "<!-- output: " + name + " -->") {
  }
  text_lines block;
  if (!std::getline(readme, line) || line != "```") return block;
  while (std::getline(readme, line) && line != "```") block.push_back(line);
  return block;
}

class ReadmeRecipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recipes start the node's programs as an operator's shell does,
    // which cannot start a program built for another machine.
    if (!test_support::emulator().empty())
      GTEST_SKIP() << "the README's recipes run on the machine they are built for";
    test_support::make_clone_copy(clone_);
    fs::create_directories(home_);
  }
  run_outcome shell(const std::string& script) const {
    test_support::launch launch;
    launch.exe = "/bin/sh";
    launch.args = {"-eu", "-c", script};
    launch.cwd = clone_;
    launch.env = {"HOME=" + home_.string()};
    launch.umask = 022;
    return test_support::run(launch);
  }
  run_outcome recipe(const std::string& name) const {
    const auto all = recipes();
    const auto found = all.find(name);
    if (found == all.end()) {
      ADD_FAILURE() << "README.md has no recipe \"" << name << "\"";
      return {};
    }
    const run_outcome run = shell(found->second);
    EXPECT_EQ(run.status, 0) << name << ":\n" << found->second << run.out << run.err;
    return run;
  }
  fs::path node(const std::string& name) const { return clone_ / "node" / name; }
  std::string closing_line(const fs::path& dir) const {
    return test_support::location_line(dir / "vellamesh.db", read_file(dir / "public_key"));
  }

  const test_support::temp_directory temp_{"vellamesh-readme-"};
  const fs::path root_ = fs::canonical(temp_.path());
  const fs::path clone_ = root_ / "clone";
  const fs::path home_ = root_ / "home";
};

TEST_F(ReadmeRecipesTest, QuickStartFingerprintBackupAndRestores) {
  // The quick start's first command (the second is the test run itself).
  ASSERT_EQ(recipes()["quick start"].rfind("scripts/run-node ", 0), 0u);
  const run_outcome first = shell("scripts/run-node");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string pub = read_file(node("public_key"));
  const std::string prv = read_file(node("secret_key"));
  // The first run's output as the README shows it, the key's hex cut short
  // and the closing line of another folder and key.
  text_lines shown = shown_output("first run");
  ASSERT_GE(shown.size(), 2u);
  EXPECT_TRUE(shown.back().starts_with("vellamesh: node database ")) << shown.back();
  EXPECT_EQ(first.err_lines().back() + "\n", closing_line(clone_ / "node"));
  shown.pop_back();
  text_lines printed = first.out_lines();
  for (std::size_t i = 0; i < shown.size() && i < printed.size(); ++i) {
    if (!shown[i].ends_with("...")) continue;
    shown[i].resize(shown[i].size() - 3);
    EXPECT_TRUE(printed[i].starts_with(shown[i])) << printed[i];
    printed[i] = shown[i];
  }
  EXPECT_EQ(printed, shown);
  const text_lines out = first.out_lines();
  EXPECT_NE(std::find(out.begin(), out.end(), "Pubkey= " + pub), out.end())
      << "the key file's text";

  EXPECT_EQ(recipe("fingerprint").out, test_support::expected_fingerprint(pub) + "\n");

  const run_outcome backup = recipe("backup");
  EXPECT_EQ(backup.out, "backup " + (clone_ / "vellamesh.db.bak").string() + ", public key " +
                            test_support::expected_fingerprint(pub) + "\n");
  EXPECT_EQ(mode_of(clone_ / "vellamesh.db.bak"), 0600u) << "the backup is owner-only";

  // The node moved on (a peer registered); the restore puts it back.
  test_support::query_file(node("vellamesh.db"),
                           "INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k')");
  const run_outcome from_backup = recipe("restore the backup");
  EXPECT_EQ(from_backup.out_lines().back(), "setup: load RSA keys");
  const std::string closing = closing_line(clone_ / "node");
  EXPECT_EQ(from_backup.err, closing + closing) << "the restore's line, then the run's";
  EXPECT_EQ(test_support::query_file(node("vellamesh.db"), "SELECT count(*) FROM node"),
            test_support::text_rows{{"0"}});
  EXPECT_EQ(read_file(node("public_key")), pub);

  // Pasted next, as the README runs on: no pair is set aside, the list
  // says so and the node keeps its pair.
  const run_outcome none_aside = recipe("restore a key");
  EXPECT_EQ(none_aside.out, from_backup.out) << "a run of the node, and nothing listed";
  const std::string no_pair_note =
      "vellamesh: no key pair is set aside in " + node("").parent_path().string() + "\n";
  EXPECT_EQ(none_aside.err, no_pair_note + no_pair_note + closing);
  EXPECT_EQ(read_file(node("public_key")), pub);

  // The database lost: the next run makes a new pair and sets the old key
  // files aside, which the list names last.
  fs::remove(node("vellamesh.db"));
  ASSERT_EQ(shell("scripts/run-node").status, 0);
  const run_outcome from_key = recipe("restore a key");
  const text_lines listed = from_key.out_lines();
  ASSERT_FALSE(listed.empty());
  EXPECT_TRUE(listed[0].starts_with("secret_key.")) << from_key.out;
  EXPECT_TRUE(listed[0].ends_with(" " + test_support::expected_fingerprint(pub))) << from_key.out;
  EXPECT_EQ(listed.back(), "setup: load RSA keys");
  EXPECT_EQ(from_key.err_lines().back() + "\n", closing_line(clone_ / "node"));
  EXPECT_EQ(read_file(node("public_key")), pub);
  EXPECT_EQ(read_file(node("secret_key")), prv);
}

TEST_F(ReadmeRecipesTest, TwoNodesOnOneMachine) {
  const run_outcome run = recipe("two nodes");
  const fs::path alice = home_ / "nodes" / "alice";
  const fs::path bob = home_ / "nodes" / "bob";
  const std::string bob_key = read_file(bob / "public_key");
  EXPECT_NE(read_file(bob / "config.json").find("\"port\": 16385,"), std::string::npos);
  EXPECT_NE(read_file(alice / "public_key"), bob_key) << "two identities";
  EXPECT_EQ(test_support::query_file(alice / "vellamesh.db", "SELECT ip, port, pubkey FROM node"),
            (test_support::text_rows{{"127.0.0.1", "16385", bob_key}}));
  EXPECT_EQ(run.err_lines().back(),
            "vellamesh: registered the node at IP 127.0.0.1 port 16385, public key " +
                test_support::expected_fingerprint(bob_key) + ", in " +
                (alice / "vellamesh.db").string());
  EXPECT_FALSE(fs::exists(clone_ / "node")) << "nothing goes to the clone's node/";
}

TEST_F(ReadmeRecipesTest, GitIgnoresKeyMaterialAndBackupsInTheClone) {
  const run_outcome run =
      shell("command -v git >/dev/null && git -C '" + kSourceDir.string() +
            "' rev-parse --git-dir >/dev/null 2>&1 || exit 77\n"
            "cd '" +
            kSourceDir.string() +
            "'\n"
            "for f in vellamesh.db.bak secret_key public_key secret_key.20250314T091502Z "
            "public_key.2.20250314T091502Z node/x build/x; do\n"
            "  git check-ignore --no-index -q \"$f\" || { echo \"$f\"; exit 1; }\n"
            "done\n");
  if (run.status == 77) GTEST_SKIP() << "not a git clone, or no git";
  EXPECT_EQ(run.status, 0) << "not ignored: " << run.out << run.err;
}

}  // namespace
