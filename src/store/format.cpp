#include "store/format.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>

#include <sqlite3.h>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "common/paths.h"
#include "store/schema.h"

namespace vellamesh::format {
namespace {

namespace db = database_connection;

// One row of sqlite_schema.
struct schema_entry {
  std::string type;
  std::string name;
  std::optional<std::string> sql;
};

std::string text_or_empty(const common::Value& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : std::string();
}

std::vector<schema_entry> schema_entries(db::connection& connection) {
  std::vector<schema_entry> entries;
  for (const auto& row :
       connection.run("SELECT type, name, sql FROM sqlite_schema ORDER BY rowid")) {
    const auto* sql = std::get_if<std::string>(&row.at(2));
    entries.push_back({text_or_empty(row.at(0)), text_or_empty(row.at(1)),
                       sql ? std::optional<std::string>(*sql) : std::nullopt});
  }
  return entries;
}

std::int64_t header_value(db::connection& connection, std::string_view pragma) {
  const auto rows = connection.run(pragma);
  const auto* value = rows.empty() ? nullptr : std::get_if<std::int64_t>(&rows.front().at(0));
  if (!value)
    throw common::Error(std::string(pragma) + " gave no number", common::ErrorCode::corrupt);
  return *value;
}

// The engine's own entries: AUTOINCREMENT's counters, ANALYZE's
// statistics and the indexes behind UNIQUE constraints, which the table
// statements compared already imply.
bool is_engine_own(const schema_entry& entry) {
  constexpr std::array<std::string_view, 5> kEngineTables = {
      "sqlite_sequence", "sqlite_stat1", "sqlite_stat2", "sqlite_stat3", "sqlite_stat4"};
  if (entry.type == "table")
    return std::ranges::find(kEngineTables, entry.name) != kEngineTables.end();
  return entry.type == "index" && !entry.sql && entry.name.starts_with("sqlite_autoindex_");
}

// The statement a version makes `name` of `type` with, if it makes one.
std::optional<std::string_view> own_statement(const schema::version_statements& own,
                                              std::string_view type, std::string_view name) {
  if (type == "table") {
    for (std::size_t i = 0; i < schema::kTables.size(); ++i)
      if (schema::kTables[i] == name) return own.tables[i];
  } else if (type == "index") {
    for (const auto& index : own.indexes)
      if (index.name == name) return index.statement;
  }
  return std::nullopt;
}

std::optional<finding_kind> finding_of(const schema_entry& entry,
                                       const schema::version_statements& own) {
  if (is_engine_own(entry)) return std::nullopt;
  if (entry.type == "trigger") return finding_kind::trigger;
  if (entry.type == "view") return finding_kind::view;
  if (entry.type != "table" && entry.type != "index") return finding_kind::unknown_entry;
  const bool table = entry.type == "table";
  const auto statement = own_statement(own, entry.type, entry.name);
  if (!statement) return table ? finding_kind::extra_table : finding_kind::extra_index;
  if (entry.sql != *statement)
    return table ? finding_kind::changed_table : finding_kind::changed_index;
  return std::nullopt;
}

std::vector<finding> findings_against(const std::vector<schema_entry>& entries,
                                      const schema::version_statements& own) {
  std::vector<finding> findings;
  std::set<std::string, std::less<>> present;
  for (const auto& entry : entries) {
    if (const auto kind = finding_of(entry, own)) findings.push_back({*kind, entry.name});
    present.insert(entry.type + " " + entry.name);
  }
  const auto missing = [&present](std::string_view type, std::string_view name) {
    return !present.contains(std::string(type) + " " + std::string(name));
  };
  for (std::string_view table : schema::kTables)
    if (missing("table", table))
      findings.push_back({finding_kind::missing_table, std::string(table)});
  if (own.every_index_present)
    for (const auto& index : own.indexes)
      if (missing("index", index.name))
        findings.push_back({finding_kind::missing_index, std::string(index.name)});
  return findings;
}

bool lacks_a_table(const std::vector<finding>& findings) {
  return std::ranges::any_of(
      findings, [](const finding& item) { return item.kind == finding_kind::missing_table; });
}

kind kind_of(const description& file) {
  const bool ours = file.application_id == schema::kApplicationId;
  if (!ours && file.application_id != 0) return kind::foreign;
  if (ours && file.version > schema::kFormatVersion) return kind::newer;
  // Without the stamp a file is an earlier release's, at version 0, or
  // another program's.
  const bool known = ours ? file.version >= 0 : file.version == schema::kUnstampedVersion;
  if (!known || lacks_a_table(file.findings)) return kind::foreign;
  return file.version == schema::kFormatVersion ? kind::current : kind::older;
}

// Why a foreign file is not a node's, as a message says it.
std::string foreign_reason(const description& file) {
  if (file.application_id != 0 && file.application_id != schema::kApplicationId)
    return "its application_id " + std::to_string(file.application_id) + " is another program's";
  const auto lacking =
      std::ranges::find(file.findings, finding_kind::missing_table, &finding::kind);
  if (lacking != file.findings.end()) return "it lacks the table " + lacking->name;
  return "its user_version " + std::to_string(file.version) + " is no node format's";
}

std::string listed(const std::vector<finding>& findings) {
  std::string list;
  for (const auto& item : findings) list += (list.empty() ? "" : ", ") + to_string(item);
  return list;
}

// Throws unless the file is the node's own, as it is (see may_serve_as_is).
void require_own(const description& file, const std::filesystem::path& path) {
  if (auto refused = refusal(file, paths::shown(path))) throw std::move(*refused);
}

// Version 0 to 1: the indexes that are missing made; those present are
// the node's own already (require_own saw to it).
void make_missing_indexes(db::connection& connection) {
  for (const auto& index : schema::statements_of(1).indexes)
    if (connection
            .run("SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = ?",
                 {std::string(index.name)})
            .empty())
      connection.run(index.statement);
}

// The step from each version to the next, by the version it starts from.
using step = void (*)(db::connection&);
constexpr std::array<step, schema::kFormatVersion> kSteps = {make_missing_indexes};

std::string_view finding_text(finding_kind kind) {
  switch (kind) {
    case finding_kind::trigger: return "the trigger ";
    case finding_kind::view: return "the view ";
    case finding_kind::extra_table: return "the table ";
    case finding_kind::changed_table: return "the changed table ";
    case finding_kind::missing_table: return "no table ";
    case finding_kind::extra_index: return "the index ";
    case finding_kind::changed_index: return "the changed index ";
    case finding_kind::missing_index: return "no index ";
    case finding_kind::unknown_entry: break;
  }
  return "the unknown entry ";
}

// A read transaction around the statements of its scope, unless the
// connection is in one already.
class read_snapshot {
 public:
  explicit read_snapshot(db::connection& connection)
      : handle_(sqlite3_get_autocommit(connection.handle()) != 0 ? connection.handle() : nullptr) {
    if (handle_) connection.exec("BEGIN");
  }
  read_snapshot(const read_snapshot&) = delete;
  read_snapshot& operator=(const read_snapshot&) = delete;
  ~read_snapshot() {
    if (handle_) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* handle_;
};

}  // namespace

description describe(db::connection& connection) {
  // One read of the file: between two statements of their own another
  // program's upgrade could commit, and the stamp read half before it.
  const read_snapshot snapshot(connection);
  description file;
  file.application_id = header_value(connection, "PRAGMA application_id");
  file.version = header_value(connection, "PRAGMA user_version");
  const bool known =
      file.version >= schema::kUnstampedVersion && file.version <= schema::kFormatVersion;
  file.findings = findings_against(
      schema_entries(connection),
      schema::statements_of(known ? static_cast<int>(file.version) : schema::kFormatVersion));
  file.kind = kind_of(file);
  if (file.kind == kind::newer) file.findings.clear();
  return file;
}

std::optional<common::Error> refusal(const description& file, std::string_view name) {
  const std::string named(name);
  if (file.kind == kind::newer)
    return common::Error(named + " is of format version " + std::to_string(file.version) +
                             ", a later release's: this release knows versions up to " +
                             std::to_string(schema::kFormatVersion),
                         common::ErrorCode::newer_format);
  if (file.kind == kind::foreign)
    return common::Error(named + " is not a node's database: " + foreign_reason(file),
                         common::ErrorCode::corrupt);
  if (!file.findings.empty())
    return common::Error(named + " holds what is not the node's own: " + listed(file.findings),
                         common::ErrorCode::corrupt);
  return std::nullopt;
}

bool may_serve_as_is(const description& file) {
  return (file.kind == kind::current || file.kind == kind::older) && file.findings.empty();
}

description require_servable(db::connection& connection, const std::filesystem::path& path) {
  description file = describe(connection);
  require_own(file, path);
  return file;
}

namespace {

// What other programs of the node may add to its live file.
bool added_by_another_program(const finding& item) {
  return item.kind == finding_kind::trigger || item.kind == finding_kind::view ||
         item.kind == finding_kind::extra_table || item.kind == finding_kind::extra_index;
}

// describe(), refused unless the file is the node's own but for what other
// programs added, which stays in the findings.
description require_live(db::connection& connection, const std::filesystem::path& path) {
  description file = describe(connection);
  description own = file;
  std::erase_if(own.findings, added_by_another_program);
  require_own(own, path);
  return file;
}

using file_check = description (*)(db::connection&, const std::filesystem::path&);

live_upgrade upgrade_checked(db::connection& connection, const std::filesystem::path& path,
                             file_check check) {
  const description before = check(connection, path);
  if (before.kind == kind::current) return {{before.version, before.version}, before.findings};
  db::transaction transaction(connection);
  // Another program may have upgraded it since.
  const description now = check(connection, path);
  if (now.kind == kind::current) return {{now.version, now.version}, now.findings};
  for (auto version = now.version; version < schema::kFormatVersion; ++version)
    kSteps[static_cast<std::size_t>(version)](connection);
  for (std::string_view statement : schema::stamp_statements()) connection.run(statement);
  transaction.commit();
  return {{now.version, schema::kFormatVersion}, now.findings};
}

}  // namespace

upgrade_result upgrade(db::connection& connection, const std::filesystem::path& path) {
  return upgrade_checked(connection, path, &require_servable).versions;
}

live_upgrade upgrade_live(db::connection& connection, const std::filesystem::path& path) {
  return upgrade_checked(connection, path, &require_live);
}

std::optional<common::Error> refusal_to_open(const description& file, std::string_view name) {
  if (file.kind != kind::newer && file.kind != kind::foreign) return std::nullopt;
  return refusal(file, name);
}

std::optional<std::string> upgrade_note(const std::filesystem::path& file,
                                        const upgrade_result& result) {
  if (!result.upgraded()) return std::nullopt;
  return "upgraded the node's database " + paths::shown(file) + " from format version " +
         std::to_string(result.from_version) + " to " + std::to_string(result.to_version);
}

std::string to_string(const finding& item) {
  return std::string(finding_text(item.kind)) + note::printable(item.name);
}

std::string_view to_string(kind file_kind) {
  switch (file_kind) {
    case kind::current: return "current";
    case kind::older: return "older";
    case kind::newer: return "newer";
    case kind::foreign: break;
  }
  return "foreign";
}

}  // namespace vellamesh::format
