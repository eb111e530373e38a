// Every script of scripts/ answers --help and -h with its usage on standard
// output and status 0, and does nothing else: no build, no node, no
// packages.
#include <gtest/gtest.h>

#include "support/clone_copy.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;

TEST(ScriptsHelpTest, EveryScriptPrintsItsUsage) {
  const fs::path scripts = test_support::source_dir() / "scripts";
  const test_support::temp_directory cwd;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(scripts)) {
    const std::string name = entry.path().filename().string();
    for (const char* option : {"--help", "-h"}) {
      SCOPED_TRACE(name + " " + option);
      test_support::launch launch;
      launch.exe = entry.path();
      launch.args = {option};
      launch.cwd = cwd.path();
      const test_support::run_outcome run = test_support::run(launch);
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(run.out.starts_with("usage: scripts/" + name + " ")) << run.out;
      EXPECT_EQ(run.out_lines().size(), 1u) << run.out;
      EXPECT_EQ(run.err, "");
    }
    ++count;
  }
  EXPECT_GE(count, 10);
  EXPECT_TRUE(test_support::names_in(cwd.path()).empty()) << "nothing written";
}

}  // namespace
