#include "vellamesh/store/database_query/reports.h"

#include "store/database_query/sourced.h"

#include <cstdint>
#include <optional>
#include <string>

#include "vellamesh/common/console.h"
#include "vellamesh/common/value.h"
#include "vellamesh/store/database_connection.h"
#include "vellamesh/store/database_query/data.h"
#include "vellamesh/store/database_query/fingers.h"

namespace vellamesh::database_query {
namespace {

namespace db = database_connection;

constexpr std::string_view kOwnedHeader =
    "<Name>      <Original file/folder name>  <actual fingers / wanted fingers>  ";
constexpr std::string_view kFingersHeader =
    "name id  nodeid  version   tries/fails [%]   <last successful finger connection>";

std::string wanted_text(std::optional<std::int64_t> wanted) {
  return wanted ? std::to_string(*wanted) : common::display(common::Value{});
}

void print_owned_item(const db::source& src, const common::Row& row) {
  const std::int64_t dataid = common::as_integer(row.at(0), "data id");
  const std::string label = "[" + common::display(row.at(1)) + "] " + common::display(row.at(2));
  const auto wanted = get_wanted_fingers(src, dataid);
  const auto fingers = get_number_of_fingers(src, dataid);
  console::print(label, std::to_string(fingers) + "/" + wanted_text(wanted));
}

// floor(100 * part / whole) for part < whole < 2^63, exactly and in 64
// bits: the product is built a bit of 100 at a time with its remainder
// kept below `whole`, so no sum reaches 2^64.
std::uint64_t hundredths(std::uint64_t part, std::uint64_t whole) {
  std::uint64_t quotient = 0;
  std::uint64_t rest = 0;
  const auto carry = [&] {
    if (rest >= whole) {
      rest -= whole;
      ++quotient;
    }
  };
  for (int bit = 6; bit >= 0; --bit) {
    quotient <<= 1;
    rest <<= 1;
    carry();
    if ((100 >> bit & 1) == 0) continue;
    rest += part;
    carry();
  }
  return quotient;
}

// 100 * (tries - fails) / tries, truncated toward zero, with "%"; "---"
// before the first attempt, when a count is not a number, or when counts
// far apart give a rate past 64 bits. The difference is taken as a sign
// and a magnitude, which always fits 64 bits unsigned.
std::string success_rate(const common::Value& tries_value, const common::Value& fails_value) {
  const auto* tries = std::get_if<std::int64_t>(&tries_value);
  const auto* fails = std::get_if<std::int64_t>(&fails_value);
  if (tries == nullptr || fails == nullptr || *tries <= 0) return "---";
  const auto whole = static_cast<std::uint64_t>(*tries);
  const auto failed = static_cast<std::uint64_t>(*fails);
  const bool negative = *fails > *tries;
  const std::uint64_t difference = negative ? failed - whole : whole - failed;
  std::uint64_t rate = 0;
  if (__builtin_mul_overflow(difference / whole, std::uint64_t{100}, &rate) ||
      __builtin_add_overflow(rate, hundredths(difference % whole, whole), &rate))
    return "---";
  return (negative && rate != 0 ? "-" : "") + std::to_string(rate) + "%";
}

// Columns: id, nodeid, data_version, connection_tries, connection_fails,
// last_connection_unixtime.
void print_finger(std::string_view name, const common::Row& row) {
  console::print(name, ":", common::display(row.at(0)), common::display(row.at(1)),
                 common::display(row.at(2)),
                 common::display(row.at(3)) + "/" + common::display(row.at(4)),
                 success_rate(row.at(3), row.at(4)), common::display(row.at(5)));
}

}  // namespace

void flush_owned_data(const db::source& src) {
  const auto items = db::query_all(src, "SELECT id, name, originalfilename FROM data_owned");
  console::print("Owned data:", items.size());
  console::print(kOwnedHeader);
  for (const auto& item : items) print_owned_item(src, item);
}

void flush_shared_data(const db::source& src) {
  std::uint64_t count = 0;
  db::query_each(src, "SELECT id FROM data_shared", {}, [&count](const common::Row&) {
    ++count;
    return true;
  });
  console::print("Number of shared data:", count,
                 "  Total size:" + std::to_string(get_shared_files_size()) + " bytes");
}

void flush_fingers(const db::source& src, std::string_view name) {
  const auto dataid = get_link_dataid_by_name(src, name);
  if (!dataid) {
    console::print("Unknown data:", name);
    return;
  }
  // The header goes out with the first row, or after a look-up that found
  // none, so a look-up that fails leaves no header behind; the rows are
  // streamed so that an item with many fingers needs little memory.
  bool header_printed = false;
  const auto print_header_once = [&header_printed] {
    if (!header_printed) console::print(kFingersHeader);
    header_printed = true;
  };
  db::query_each(src,
                 "SELECT id, nodeid, data_version, connection_tries, connection_fails, "
                 "last_connection_unixtime FROM finger WHERE dataid = ?",
                 {*dataid}, [&](const common::Row& row) {
                   print_header_once();
                   print_finger(name, row);
                   return true;
                 });
  print_header_once();
}

// ---- The free calls: the program directory's node, resolved once ----

void flush_owned_data() { flush_owned_data(db::program_directory_source()); }

void flush_shared_data() { flush_shared_data(db::program_directory_source()); }

void flush_fingers(std::string_view name) { flush_fingers(db::program_directory_source(), name); }

}  // namespace vellamesh::database_query
