#include "support/database_file.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace vellamesh::test_support {
namespace {

struct close_database {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct finalize_statement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using database_ptr = std::unique_ptr<sqlite3, close_database>;
using statement_ptr = std::unique_ptr<sqlite3_stmt, finalize_statement>;

[[noreturn]] void fail(sqlite3* db, const std::filesystem::path& database,
                       const std::string& statement) {
  throw std::runtime_error(database.string() + ": " + statement + ": " + sqlite3_errmsg(db));
}

std::vector<std::string> row_of(sqlite3_stmt* stmt) {
  std::vector<std::string> row;
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    // The text first: asking for it sets the length in bytes.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    row.emplace_back(
        text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
             : std::string());
  }
  return row;
}

// Runs one prepared statement to its end, adding its rows to `rows`;
// false when it fails.
bool step_all(sqlite3_stmt* stmt, text_rows& rows) {
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(row_of(stmt));
  return step == SQLITE_DONE;
}

}  // namespace

text_rows query_file(const std::filesystem::path& database, const std::string& sql,
                     const std::vector<std::string>& texts) {
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const database_ptr db(raw);
  if (opened != SQLITE_OK) fail(db.get(), database, sql);
  sqlite3_busy_timeout(db.get(), 5000);
  text_rows rows;
  bool first = true;
  for (const char* next = sql.c_str(); *next != '\0'; first = false) {
    sqlite3_stmt* raw_stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), next, -1, &raw_stmt, &next) != SQLITE_OK)
      fail(db.get(), database, sql);
    const statement_ptr stmt(raw_stmt);
    if (!stmt) continue;  // only white space or comments were left
    for (std::size_t i = 0; first && i < texts.size(); ++i)
      sqlite3_bind_text(stmt.get(), static_cast<int>(i + 1), texts[i].data(),
                        static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
    if (!step_all(stmt.get(), rows)) fail(db.get(), database, sql);
  }
  return rows;
}

}  // namespace vellamesh::test_support
