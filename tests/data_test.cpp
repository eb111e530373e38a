#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/database_query.h"
#include "support/rows.h"
#include "support/temp_node.h"

using namespace vellamesh;

namespace {

namespace db = database_connection;
namespace dq = database_query;
namespace fs = std::filesystem;
using common::Row;
using common::Value;
using test_support::capture_stdout;
using test_support::DatabaseTest;
using test_support::integer;
using test_support::last_id;
using test_support::row_count;
using test_support::text;
using test_support::write_file;

// Publisher keys are compared as opaque text here.
const std::string kPub = "3082010a0282010100publisher";
const std::string kOtherPub = "3082010a0282010100another";
const Value kNull = std::monostate{};

class DataCatalogueTest : public DatabaseTest {
 protected:
  static std::int64_t add_owned(const Value& name, const Value& file, const Value& key,
                                const Value& iv, const Value& pub = text(kPub)) {
    db::insert(
        "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) "
        "VALUES (?, ?, ?, ?, ?)",
        {name, file, key, iv, pub});
    return last_id("data_owned");
  }
  static std::int64_t add_owned(const std::string& name, const std::string& file) {
    return add_owned(text(name), text(file), text("00ff"), text("0f0f"));
  }
};

void expect_link(const std::optional<dq::link_data>& got, const std::string& name,
                 const std::string& file) {
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, name);
  EXPECT_EQ(got->originalfilename, file);
}

TEST_F(DataCatalogueTest, StoredItemIsFoundBeforeOwnedOne) {
  add_owned("photos", "owned-folder");
  expect_link(dq::get_link_data_by_name_and_rsapub("photos", kPub), "photos", "owned-folder");
  dq::insert_data_shared("photos", "other-publisher-folder", kOtherPub);
  expect_link(dq::get_link_data_by_name_and_rsapub("photos", kPub), "photos", "owned-folder");
  dq::insert_data_shared("photos", "stored-folder", kPub);
  expect_link(dq::get_link_data_by_name_and_rsapub("photos", kPub), "photos", "stored-folder");
  expect_link(dq::get_link_data_by_name_and_rsapub("photos", kOtherPub), "photos",
              "other-publisher-folder");
  EXPECT_FALSE(dq::get_link_data_by_name_and_rsapub("photos", "unknown"));
  EXPECT_FALSE(dq::get_link_data_by_name_and_rsapub("music", kPub));
}

TEST_F(DataCatalogueTest, OwnedLookupsGiveNoResultForMissingItems) {
  const auto id = add_owned(text("photos"), text("holiday"), text("00ff"), text("0f0f"));
  db::update("UPDATE data_owned SET wanted_fingers = 0 WHERE id = ?", {id});
  const auto bare = add_owned(text("bare"), kNull, kNull, kNull);
  db::update("UPDATE data_owned SET wanted_fingers = NULL WHERE id = ?", {bare});

  const auto owned = dq::get_link_data_by_name("photos");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->name, "photos");
  EXPECT_EQ(owned->originalfilename, "holiday");
  EXPECT_EQ(owned->key, "00ff");
  EXPECT_EQ(owned->iv, "0f0f");
  EXPECT_EQ(dq::get_link_dataid_by_name("photos"), id);
  expect_link(dq::get_link_data_by_dataid(id), "photos", "holiday");
  EXPECT_EQ(dq::get_wanted_fingers(id), 0);  // zero is a value, not no result
  EXPECT_EQ(dq::get_originalfilename_from_data("photos", kPub), "holiday");

  // Null text columns read as empty text in records, as no result alone.
  const auto empty = dq::get_link_data_by_name("bare");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->originalfilename, "");
  EXPECT_EQ(empty->key, "");
  EXPECT_EQ(empty->iv, "");
  expect_link(dq::get_link_data_by_dataid(bare), "bare", "");
  EXPECT_EQ(dq::get_wanted_fingers(bare), std::nullopt);
  EXPECT_EQ(dq::get_originalfilename_from_data("bare", kPub), std::nullopt);

  EXPECT_FALSE(dq::get_link_data_by_name("music"));
  EXPECT_EQ(dq::get_link_dataid_by_name("music"), std::nullopt);
  EXPECT_FALSE(dq::get_link_data_by_dataid(99));
  EXPECT_EQ(dq::get_wanted_fingers(99), std::nullopt);
  EXPECT_EQ(dq::get_originalfilename_from_data("photos", kOtherPub), std::nullopt);
  // Stored items are not owned ones.
  dq::insert_data_shared("music", "album", kPub);
  EXPECT_FALSE(dq::get_link_data_by_name("music"));
}

TEST_F(DataCatalogueTest, RandomLocalItemNeedsAKey) {
  add_owned(text("empty-key"), text("a"), text(""), text("0f0f"));
  add_owned(text("null-key"), text("b"), kNull, text("0f0f"));
  EXPECT_EQ(dq::get_random_local_data_id(), std::nullopt);
  const auto keyed = add_owned(text("keyed"), text("c"), text("00ff"), text("0f0f"));
  for (int draw = 0; draw < 8; ++draw) EXPECT_EQ(dq::get_random_local_data_id(), keyed);
}

TEST_F(DataCatalogueTest, DeleteOwnedDataLeavesFingersInPlace) {
  const auto photos = add_owned("photos", "holiday");
  add_owned("music", "album");
  db::insert("INSERT INTO finger (nodeid, dataid) VALUES (1, ?)", {photos});

  EXPECT_FALSE(dq::delete_owned_data("films"));
  EXPECT_EQ(row_count("data_owned"), 2);
  EXPECT_TRUE(dq::delete_owned_data("photos"));
  EXPECT_EQ(dq::get_link_dataid_by_name("photos"), std::nullopt);
  EXPECT_TRUE(dq::get_link_dataid_by_name("music"));
  EXPECT_EQ(row_count("finger"), 1);
  EXPECT_FALSE(dq::delete_owned_data("photos"));
}

TEST_F(DataCatalogueTest, StoredItemIsUniquePerNameAndPublisher) {
  dq::insert_data_shared("photos", "holiday", kPub);
  dq::insert_data_shared("photos", "holiday", kOtherPub);
  EXPECT_THROW(dq::insert_data_shared("photos", "other-folder", kPub), common::Error);
  EXPECT_EQ(db::query_all("SELECT name, originalfilename, pubkey, data_version FROM data_shared "
                          "ORDER BY id"),
            (std::vector<Row>{{text("photos"), text("holiday"), text(kPub), integer(1)},
                              {text("photos"), text("holiday"), text(kOtherPub), integer(1)}}));
}

TEST_F(DataCatalogueTest, AddressListIsReplacedOnlyByANewerOne) {
  const std::string update_line = "Update address list for name: photos\n";
  const std::string stale_line = "Abort insert, data is stale (too old)\n";
  const struct {
    const char* what;
    std::string name, pub;
    Value stored_time;
    std::int64_t new_time;
    std::string line;
    bool updated;
  } cases[] = {
      {"newer", "photos", kPub, integer(100), 200, update_line, true},
      {"newer than a real", "photos", kPub, Value(150.5), 151, update_line, true},
      {"same time", "photos", kPub, integer(100), 100, stale_line, false},
      {"older", "photos", kPub, integer(100), 50, stale_line, false},
      {"other publisher", "photos", kOtherPub, integer(100), 200,
       "#try_update_address_list: no owned data for name: photos\n", false},
      {"unknown name", "films", kPub, integer(100), 200,
       "#try_update_address_list: no owned data for name: films\n", false},
      {"null time", "photos", kPub, kNull, 200,
       "#try_update_address_list: no address list time for name: photos\n", false},
  };
  for (const auto& c : cases) {
    db::update("DELETE FROM data_owned");
    for (const char* name : {"photos", "music"}) {
      db::insert(
          "INSERT INTO data_owned (name, pubkey, address_list, address_list_epoc_time) "
          "VALUES (?, ?, 'old', ?)",
          {std::string(name), kPub, c.stored_time});
    }
    const std::string out =
        capture_stdout([&] { dq::try_update_address_list(c.name, c.pub, "new", c.new_time); });
    EXPECT_EQ(out, c.line) << c.what;
    const Row photos =
        c.updated ? Row{text("new"), integer(c.new_time)} : Row{text("old"), c.stored_time};
    EXPECT_EQ(db::query_all("SELECT address_list, address_list_epoc_time FROM data_owned "
                            "ORDER BY id"),
              (std::vector<Row>{photos, {text("old"), c.stored_time}}))
        << c.what;
  }
}

class PublisherFolderTest : public DataCatalogueTest {
 protected:
  // get_folder reads only the stored public key hex, so fixed texts serve.
  static void store_own_key(const std::string& pub) {
    db::insert("INSERT INTO rsa (privkey, pubkey) VALUES ('private-key-hex', ?)", {pub});
  }
};

TEST_F(PublisherFolderTest, NumbersEachNewPublisherOnce) {
  store_own_key(kPub);
  EXPECT_EQ(dq::get_folder(kPub), "local");
  EXPECT_EQ(row_count("folder"), 0);
  EXPECT_EQ(dq::get_folder("first-publisher"), "1");
  EXPECT_EQ(dq::get_folder("first-publisher"), "1");
  EXPECT_EQ(dq::get_folder("second-publisher"), "2");
  EXPECT_EQ(dq::get_folder(kPub), "local");
  EXPECT_EQ(dq::get_folder(kPub + "\n"), "3");  // the own key only when equal exactly
  EXPECT_EQ(row_count("folder"), 3);
}

TEST_F(PublisherFolderTest, WithoutKeyPairEveryKeyGetsANumber) {
  EXPECT_EQ(dq::get_folder(kPub), "1");
  EXPECT_EQ(dq::get_folder(kPub), "1");
}

TEST_F(PublisherFolderTest, KeyThatCannotBeReadBackIsAnError) {
  db::update(
      "CREATE TRIGGER forget AFTER INSERT ON folder BEGIN "
      "DELETE FROM folder WHERE folderid = NEW.folderid; END");
  EXPECT_EQ(dq::get_folder(kPub), "error");
}

// A data folder holding own files, stored files and links:
//   ./data/local/a           1 byte, own
//   ./data/local.txt        10 bytes, own by its first 12 characters
//   ./data/localcopy/b     100 bytes, own likewise
//   ./data/3/c            1000 bytes, stored
//   ./data/3/deep/d      10000 bytes, stored
// and links that would change either total if they were followed or counted.
class DataFolderSizeTest : public DatabaseTest {
 protected:
  static constexpr std::uint64_t kOwned = 111;
  static constexpr std::uint64_t kShared = 11000;

  void SetUp() override {
    DatabaseTest::SetUp();
    for (const char* dir : {"data/local", "data/localcopy", "data/3/deep"})
      fs::create_directories(dir);
    write_file("data/local/a", std::string(1, 'a'));
    write_file("data/local.txt", std::string(10, 't'));
    write_file("data/localcopy/b", std::string(100, 'b'));
    write_file("data/3/c", std::string(1000, 'c'));
    write_file("data/3/deep/d", std::string(10000, 'd'));
    fs::create_symlink("3/c", "data/local-link");           // a file link, own by its name
    fs::create_directory_symlink("3", "data/localdir");     // a folder link, own by its name
    fs::create_directory_symlink("../local", "data/3/up");  // a folder link to own files
    fs::create_symlink("nowhere", "data/3/dangling");
  }
};

TEST_F(DataFolderSizeTest, SizesSplitByPathAndSkipLinks) {
  EXPECT_EQ(dq::get_owned_files_size(), kOwned);
  EXPECT_EQ(dq::get_shared_files_size(), kShared);
}

// Sparse files past 4 GiB, beside the others: sizes that a 32-bit off_t
// cannot hold are read in full.
TEST_F(DataFolderSizeTest, FilesOverFourGiBAreCountedInFull) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct test_case {
    const char* file;
    std::uint64_t size;
    bool own;
  };
  const test_case cases[] = {
      {"data/local/big.bin", 4 * kGiB + 1, true},
      {"data/3/deep/big.bin", 5 * kGiB + 3, false},
  };
  std::uint64_t owned = kOwned;
  std::uint64_t shared = kShared;
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(c.file, "");
    ASSERT_EQ(::truncate(c.file, static_cast<off_t>(c.size)), 0) << std::strerror(errno);
    (c.own ? owned : shared) += c.size;
    EXPECT_EQ(dq::get_owned_files_size(), owned);
    EXPECT_EQ(dq::get_shared_files_size(), shared);
  }
}

TEST_F(DataFolderSizeTest, UnlistableFolderIsPassedOver) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  fs::create_directory("data/3/locked");
  write_file("data/3/locked/e", std::string(5, 'e'));
  fs::permissions("data/3/locked", fs::perms::none);
  EXPECT_EQ(dq::get_shared_files_size(), kShared);
}

TEST_F(DataFolderSizeTest, SizeThatCannotBeReadIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every size";
  // Listable but not searchable: names can be read, sizes cannot.
  fs::create_directory("data/3/unsearchable");
  write_file("data/3/unsearchable/e", std::string(5, 'e'));
  fs::permissions("data/3/unsearchable", fs::perms::owner_read);
  EXPECT_THROW(dq::get_shared_files_size(), common::Error);
  EXPECT_EQ(dq::get_owned_files_size(), kOwned);  // only counted files are measured
}

TEST_F(DataCatalogueTest, MissingDataFolderHoldsNothing) {
  EXPECT_EQ(dq::get_owned_files_size(), 0u);
  EXPECT_EQ(dq::get_shared_files_size(), 0u);
  write_file("data", "a file where the folder should be");
  EXPECT_EQ(dq::get_owned_files_size(), 0u);
  EXPECT_EQ(dq::get_shared_files_size(), 0u);
}

}  // namespace
