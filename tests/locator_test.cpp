#include <filesystem>

#include <gtest/gtest.h>

#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/nodes.h"
#include "vellamesh/store/locator.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::NodeTest;
using test_support::temp_node;

TEST(Locator, WithoutASettingTheExecutablesFolderHoldsTheDatabase) {
  locator::set_program_directory({});
  const fs::path folder = fs::canonical("/proc/self/exe").parent_path();
  EXPECT_EQ(locator::module_path(), folder);
  EXPECT_EQ(database_connection::get_database_file_path(), folder / "vellamesh.db");
}

TEST_F(NodeTest, RelativeFolderIsFixedWhenGiven) {
  fs::create_directory(node.work_dir() / "node");
  locator::set_program_directory("node");
  fs::current_path(node.program_dir());
  EXPECT_EQ(locator::module_path(), node.work_dir() / "node");
  EXPECT_EQ(database_connection::get_database_file_path(),
            node.work_dir() / "node" / "vellamesh.db");
}

TEST(Locator, OperationsUseTheFolderLastGiven) {
  temp_node first(false);
  temp_node second(false);
  for (const temp_node* node : {&first, &second}) {
    locator::set_program_directory(node->program_dir());
    node->create_database();
  }
  locator::set_program_directory(first.program_dir());
  test_support::capture_stdout([] { database_query::insert_node("10.0.0.1", "5000", "ab"); });
  EXPECT_TRUE(database_query::node_exists("10.0.0.1", "5000", "ab"));
  locator::set_program_directory(second.program_dir());
  EXPECT_FALSE(database_query::node_exists("10.0.0.1", "5000", "ab"));
  EXPECT_EQ(database_query::get_nodeid("10.0.0.1", "5000", "ab"), 0);
  locator::set_program_directory(first.program_dir());
  EXPECT_NE(database_query::get_nodeid("10.0.0.1", "5000", "ab"), 0);
  locator::set_program_directory({});
}

}  // namespace
