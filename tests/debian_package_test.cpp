// The Debian packages take their version from the CMake project: the
// changelog's newest entry must name the version the build was made with.
#include <regex>

#include <gtest/gtest.h>

#include "vellamesh/version.h"
#include "support/clone_copy.h"
#include "support/files.h"

namespace {

TEST(DebianPackageTest, ChangelogNamesTheProjectVersion) {
  const std::string changelog = vellamesh::test_support::read_file(
      vellamesh::test_support::source_dir() / "debian" / "changelog");
  // The first line: "vellamesh (VERSION) DISTRIBUTION; urgency=...". A
  // native package's version is the project's as it stands.
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(changelog, entry, std::regex(R"(^vellamesh \(([^)]*)\) )")))
      << changelog.substr(0, changelog.find('\n'));
  EXPECT_EQ(entry[1].str(), VELLAMESH_VERSION)
      << "change project(VERSION) in CMakeLists.txt and debian/changelog together";
}

}  // namespace
