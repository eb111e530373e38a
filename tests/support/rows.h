// Small helpers for tests that read and write rows directly.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <string>

#include "vellamesh/common/value.h"
#include "vellamesh/store/database_connection.h"
#include "support/printers.h"

namespace vellamesh::test_support {

inline common::Value text(std::string s) { return common::Value(std::move(s)); }
inline common::Value integer(std::int64_t i) { return common::Value(i); }

inline std::int64_t row_count(const std::string& table) {
  return common::as_integer(*database_connection::query_one("SELECT COUNT(*) FROM " + table),
                            "count");
}

inline std::int64_t last_id(const std::string& table) {
  return common::as_integer(*database_connection::query_one("SELECT MAX(id) FROM " + table), "id");
}

// A row as the engine's column names and their values.
using column_values = std::map<std::string, common::Value>;

// The row of `table` whose `id` is `id`, every column by its name, so that a
// test says what the row holds without repeating the statement that wrote
// it; empty when there is no such row.
inline column_values named_row(const std::string& table, std::int64_t id) {
  const auto columns = database_connection::query_all("PRAGMA table_info(" + table + ")");
  const auto rows =
      database_connection::query_all("SELECT * FROM " + table + " WHERE id = ?", {id});
  column_values named;
  if (rows.empty()) return named;
  for (std::size_t i = 0; i < columns.size(); ++i)
    named[common::as_text(columns[i].at(1), "column name")] = rows[0].at(i);
  return named;
}

// Whether `s` has the form "YYYY-MM-DD HH:MM:SS", as DateTime('now') writes it.
inline bool is_date_time(const std::string& s) {
  const std::string form = "dddd-dd-dd dd:dd:dd";
  if (s.size() != form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i)
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i])
      return false;
  return true;
}

}  // namespace vellamesh::test_support
