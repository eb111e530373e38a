// Database values as they cross the boundary to the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vellamesh/common/bytes.h"

namespace vellamesh::common {

// NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
// Parameters bound in order to the `?` marks of a statement.
using Params = std::vector<Value>;
// The selected columns of one result row, in select-list order.
using Row = std::vector<Value>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Typed reads of a value; throw common::Error naming `what` when the value
// is of another kind, so a foreign row fails with a clear message.
std::int64_t as_integer(const Value& v, std::string_view what);
std::string as_text(const Value& v, std::string_view what);
// Integer or null (null stays no result).
std::optional<std::int64_t> as_optional_integer(const Value& v, std::string_view what);
std::optional<std::string> as_optional_text(const Value& v, std::string_view what);
// The same for a secret (private key hex): read straight into wiped memory.
std::optional<SecretString> as_optional_secret_text(const Value& v, std::string_view what);
// Text, with NULL read as the empty text.
std::string as_text_or_empty(const Value& v, std::string_view what);
// The integer that a single-value look-up found, or no result.
std::optional<std::int64_t> integer_result(const std::optional<Value>& v, std::string_view what);

// The value as a report prints it: integers in decimal, text as it stands,
// NULL as "None", a BLOB as its bytes.
std::string display(const Value& v);

}  // namespace vellamesh::common
