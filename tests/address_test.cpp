#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vellamesh/common/error.h"
#include "vellamesh/setup/address.h"
#include "setup/setup.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

using common::Value;
using test_support::NodeTest;
using test_support::write_file;

TEST_F(NodeTest, DefaultConfigurationReadsBack) {
  write_file("config.json", std::string(setup::kDefaultConfig));
  const auto config = nlohmann::json::parse(setup::kDefaultConfig);
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config.size(), 12u);
  const auto local = address::get_local_address();
  EXPECT_EQ(local.ip, "127.0.0.1");
  EXPECT_EQ(local.port, Value(std::int64_t{16384}));
}

TEST_F(NodeTest, PortWrittenAsTextStaysText) {
  write_file("config.json", R"({"ip": "10.0.0.7", "port": "17001"})");
  EXPECT_EQ(address::get_local_address().port, Value(std::string("17001")));
}

TEST_F(NodeTest, FileIsReadAfreshEachTime) {
  write_file("config.json", R"({"ip": "10.0.0.7", "port": 1})");
  EXPECT_EQ(address::get_local_address().ip, "10.0.0.7");
  write_file("config.json", R"({"ip": "10.0.0.8", "port": 1})");
  EXPECT_EQ(address::get_local_address().ip, "10.0.0.8");
}

TEST_F(NodeTest, BadConfigurationsFailWithAClearMessage) {
  struct test_case {
    const char* contents;  // nullptr: no file
    const char* message;   // its start, after the file's absolute path
  };
  const test_case cases[] = {
      {nullptr, ": No such file or directory"},
      {"", " is not valid JSON"},
      {"{\"ip\": ", " is not valid JSON"},
      {"[1, 2]", " is not a JSON object"},
      {R"({"port": 1})", " has no \"ip\" member"},
      {R"({"ip": "1.2.3.4"})", " has no \"port\" member"},
      {R"({"ip": 7, "port": 1})", ": \"ip\" must be text"},
      {R"({"ip": "1.2.3.4", "port": null})", ": \"port\" must be a number or text"},
      {"{\"ip\": \"\xff\", \"port\": 1}", " is not valid JSON"},
  };
  const std::string where = (std::filesystem::current_path() / "config.json").string();
  for (const auto& c : cases) {
    std::filesystem::remove("config.json");
    if (c.contents) write_file("config.json", c.contents);
    try {
      address::get_local_address();
      ADD_FAILURE() << "accepted: " << (c.contents ? c.contents : "(no file)");
    } catch (const common::Error& e) {
      const std::string expected = (c.contents ? where : "cannot read " + where) + c.message;
      EXPECT_TRUE(std::string(e.what()).starts_with(expected)) << e.what();
    }
  }
}

TEST_F(NodeTest, ByteOrderMarkIsAccepted) {
  write_file("config.json", "\xEF\xBB\xBF{\"ip\": \"1.2.3.4\", \"port\": 5}");
  EXPECT_EQ(address::get_local_address().ip, "1.2.3.4");
}

}  // namespace
