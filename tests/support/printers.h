// How a failing comparison prints the store's values: a database value by
// its kind and its contents, so that rows and look-ups compare legibly.
#pragma once

#include <ostream>

#include <gtest/gtest.h>

#include "vellamesh/common/value.h"
#include "vellamesh/store/database_query/data.h"
#include "vellamesh/store/database_query/fingers.h"
#include "vellamesh/store/database_query/nodes.h"

namespace vellamesh::test_support {
// "NULL", "integer 42", "real 2.5", "text \"a\"" or "blob x'00ff'".
void print_value(const common::Value& value, std::ostream* out);
}  // namespace vellamesh::test_support

// A database value is a std::variant of standard types only, so no PrintTo
// of ours is found for it by argument-dependent look-up; the framework's
// printer of that one type is replaced instead. It reaches every container
// of values too (rows, optional results, rows by column name).
template <>
class testing::internal::UniversalPrinter<vellamesh::common::Value> {
 public:
  static void Print(const vellamesh::common::Value& value, std::ostream* out) {
    vellamesh::test_support::print_value(value, out);
  }
};

namespace vellamesh::database_query {
void PrintTo(const node_info& node, std::ostream* out);
void PrintTo(const node_row& node, std::ostream* out);
void PrintTo(const address_record& record, std::ostream* out);
void PrintTo(const finger_data& finger, std::ostream* out);
void PrintTo(const stale_finger& finger, std::ostream* out);
void PrintTo(const link_data& link, std::ostream* out);
}  // namespace vellamesh::database_query
