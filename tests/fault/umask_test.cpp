// The node's files get their modes whatever the umask the operator runs
// the tool with: a umask that takes away the owner's own rights must not
// leave a database or key file the next run cannot use.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault/harness.h"
#include "support/files.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using fault::installation;
using test_support::mode_of;
using test_support::run_outcome;

void run_under_umask(mode_t umask) {
  SCOPED_TRACE("umask " + std::to_string(umask));
  installation node;
  node.give_away();  // as "nobody", so that the modes bind
  for (int run = 0; run < 2; ++run) {
    auto launch = node.tool();
    launch.unprivileged = true;
    launch.umask = umask;
    const run_outcome outcome = test_support::run(launch);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(fault::notes(outcome), std::vector<std::string>{});
  }
  fault::expect_initialised(fault::read_state(node), "umask");
  EXPECT_EQ(mode_of(node.database_path()), 0600u);
  EXPECT_EQ(mode_of(node.file("secret_key")), 0600u);
  EXPECT_EQ(mode_of(node.file("public_key")), 0644u);
  EXPECT_EQ(mode_of(node.file("config.json")), 0644u);
}

TEST(UmaskTest, ModesAreExactWhateverTheUmask) {
  std::vector<std::function<void()>> cases;
  for (mode_t umask : std::initializer_list<mode_t>{0000, 0022, 0077, 0277, 0777})
    cases.emplace_back([umask] { run_under_umask(umask); });
  fault::run_side_by_side(cases);
}

}  // namespace
