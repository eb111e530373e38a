// What a database file is, as a node's database: which format version its
// stamp names, and what in it is not the node's own; and the upgrade of an
// older form in place. The tables, indexes and stamp of each version are
// schema's; this unit reads a file against them. Nothing here prints or
// opens a file: the caller hands in its connection, opened as it opens
// untrusted files (the engine runs no trigger or view on a read of the
// schema and the stamp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_connection.h"

namespace vellamesh::format {

// What the stamp and the tables say the file is.
enum class kind {
  current,  // this release's format (schema::kFormatVersion)
  older,    // an earlier one, which upgrade() brings up to date
  newer,    // a later release's, which this release neither reads nor changes
  foreign,  // another program's: an application_id not the node's, a
            // user_version without it, or not all seven tables
};

// Something in the file's schema that is not the node's own.
enum class finding_kind {
  trigger,
  view,
  extra_table,    // a table that is not one of the seven
  changed_table,  // one of the seven, made by a statement not the node's
  missing_table,  // one of the seven is not there
  extra_index,    // an index that is not one of the node's
  changed_index,  // one of the node's, made by a statement not the node's
  missing_index,  // one of the node's is not there, where its version has it
  unknown_entry,  // a schema entry of no kind the engine makes
};

struct finding {
  finding_kind kind;
  std::string name;  // as stored, unescaped
  friend bool operator==(const finding&, const finding&) = default;
};

struct description {
  format::kind kind = kind::foreign;
  // PRAGMA user_version and PRAGMA application_id as stored.
  std::int64_t version = 0;
  std::int64_t application_id = 0;
  // In the order of the schema's entries, then what is missing in
  // schema's order. The engine's own entries (sqlite_sequence,
  // sqlite_stat*, the indexes of UNIQUE constraints) are no findings.
  // Empty for a newer file, whose statements this release does not know;
  // a foreign file's are against this release's statements.
  std::vector<finding> findings;
  friend bool operator==(const description&, const description&) = default;
};

// Reads the stamp and the schema (sqlite_schema's type, name and sql; an
// entry's table is in its statement) of the connection's main database and
// compares the statements stored, as text and exactly, with those of its
// version. Writes nothing
// and takes no lock beyond a read's. Throws common::Error from the engine
// (corrupt for a file that is not a database or is damaged).
description describe(database_connection::connection& connection);

// Whether a reader may serve the file as it is, unchanged: the node's own
// format, current or older (whose rows read as the current's), with
// nothing in it that is not the node's own.
bool may_serve_as_is(const description& file);

// The error that refuses to serve `file` as it is, `name` the file as the
// message names it: newer_format, "NAME is of format version 2, a later
// release's: ..."; corrupt, "NAME is not a node's database: ..." or "NAME
// holds what is not the node's own: the trigger t, ...". No result when
// may_serve_as_is(file).
std::optional<common::Error> refusal(const description& file, std::string_view name);

// describe(), for a reader that changes nothing: throws as upgrade() does
// unless may_serve_as_is(). `file` names the database in the errors.
description require_servable(database_connection::connection& connection,
                             const std::filesystem::path& file);

// The version a file was, and is after upgrade(); equal when it was
// current already (or another program upgraded it first).
struct upgrade_result {
  std::int64_t from_version = 0;
  std::int64_t to_version = 0;
  bool upgraded() const { return from_version != to_version; }
  friend bool operator==(const upgrade_result&, const upgrade_result&) = default;
};

// Brings the connection's database (`file`, as the errors name it; the
// connection outside a transaction) to the current format, one step per
// version, all in one transaction that takes the write lock when it
// begins (database_connection::transaction, waiting as any writer does)
// and reads the version again under it: of two programs upgrading at once
// the second finds the work done. A current file is left alone without
// the write lock. Rows are never touched. The journal mode is not the
// upgrade's: switch to WAL before or after, outside a transaction.
// Throws common::Error naming `file` (nothing changed): newer_format,
// with both versions, for a newer file; corrupt for a foreign one or one
// holding anything not the node's own (which the upgrade never stamps as
// the node's); the engine's errors (busy, io, ...) otherwise.
upgrade_result upgrade(database_connection::connection& connection,
                       const std::filesystem::path& file);

// upgrade() for the live node, whose other programs write the same file
// and may add what is theirs: a trigger, a view, a table or an index that
// is not the node's own is no refusal, but left as it is and returned.
// Still refused as upgrade() refuses: a newer file, a foreign one, one of
// the seven tables missing or changed, one of the node's indexes changed.
struct live_upgrade {
  upgrade_result versions;
  // What was found and left in place, for the caller to name.
  std::vector<finding> left_in_place;
};
live_upgrade upgrade_live(database_connection::connection& connection,
                          const std::filesystem::path& file);

// The refusal of a file that no program of this release opens at all,
// reader or writer: a newer or foreign one. No result otherwise.
std::optional<common::Error> refusal_to_open(const description& file, std::string_view name);

// The operator's note on an upgrade that changed the file, without the
// program's prefix: "upgraded the node's database NAME from format
// version 0 to 1". No result when nothing was upgraded.
std::optional<std::string> upgrade_note(const std::filesystem::path& file,
                                        const upgrade_result& result);

// A finding as a message says it: "the trigger NAME", "the changed table
// node", ..., the name escaped as notes escape it.
std::string to_string(const finding& item);

// "current", "older", "newer" or "foreign".
std::string_view to_string(kind file_kind);

}  // namespace vellamesh::format
