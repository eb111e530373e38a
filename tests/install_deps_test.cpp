// scripts/install-deps as an ordinary user meets it on a system without
// sudo, or with a sudo the user may not use: it names the packages it
// misses and the command that installs them as root, and installs nothing.
// The system's tools are stand-ins that say every package is missing and
// that the user is not root.
#include <gtest/gtest.h>

#include "support/clone_copy.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;

// The packages the script always checks, as it lists them.
const std::string kPackages =
    " build-essential cmake pkg-config libsqlite3-dev libssl-dev nlohmann-json3-dev zlib1g-dev"
    " libgtest-dev libbenchmark-dev sqlite3 xxd openssl";

struct no_sudo_case {
  const char* name;
  std::vector<std::string> args;  // packages a caller asks for besides
  std::string missing;            // as the script lists them
  std::string sudo;               // the stand-in's body; empty: no sudo
  std::string sudo_said;          // sudo's own lines
  std::string reason;             // as the script gives it
};

TEST(InstallDepsTest, WithoutAUsableSudoNamesTheCommandToRunAsRoot) {
  const test_support::temp_directory bin;
  const auto tool = [&bin](const std::string& name, const std::string& body) {
    test_support::write_file(bin.path() / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin.path() / name, fs::perms(0755));
  };
  tool("dpkg-query", "exit 1");
  tool("id", "echo 1000");
  tool("grep", "exec /bin/grep \"$@\"");

  const std::string not_a_sudoer = "alice is not in the sudoers file.";
  const no_sudo_case cases[] = {
      {"the packages of the build", {}, kPackages, "", "", "without sudo"},
      {"and those a caller asks for",
       {"valgrind", "clang"},
       kPackages + " valgrind clang",
       "",
       "",
       "without sudo"},
      {"a user sudo refuses",
       {},
       kPackages,
       "echo '" + not_a_sudoer + "' >&2; exit 1",
       not_a_sudoer + "\n",
       "as sudo failed"},
      {"a sudo that fails silently",
       {"valgrind"},
       kPackages + " valgrind",
       "exit 1",
       "",
       "as sudo failed"},
  };
  for (const no_sudo_case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin.path() / "sudo");
    if (!c.sudo.empty()) tool("sudo", c.sudo);
    test_support::launch launch;
    launch.exe = test_support::source_dir() / "scripts" / "install-deps";
    launch.args = c.args;
    launch.env = {"PATH=" + bin.path().string()};
    const test_support::run_outcome outcome = test_support::run(launch);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.sudo_said + "install-deps: missing packages:" + c.missing + "; " +
                               c.reason +
                               ", install them as root: su -c 'apt-get update && "
                               "apt-get install -y" +
                               c.missing + "'\n");
  }
}

}  // namespace
