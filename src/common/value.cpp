#include "vellamesh/common/value.h"

#include <sstream>

#include "vellamesh/common/error.h"

namespace vellamesh::common {
namespace {

const char* kind_name(const Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "an integer";
    case 2: return "a real number";
    case 3: return "text";
    default: return "a BLOB";
  }
}

[[noreturn]] void wrong_kind(const Value& v, std::string_view what, std::string_view wanted) {
  throw Error(std::string(what) + " is " + kind_name(v) + ", expected " + std::string(wanted),
              ErrorCode::corrupt);
}

}  // namespace

std::int64_t as_integer(const Value& v, std::string_view what) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  wrong_kind(v, what, "an integer");
}

std::string as_text(const Value& v, std::string_view what) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  wrong_kind(v, what, "text");
}

std::optional<std::int64_t> as_optional_integer(const Value& v, std::string_view what) {
  if (is_null(v)) return std::nullopt;
  return as_integer(v, what);
}

std::optional<std::string> as_optional_text(const Value& v, std::string_view what) {
  if (is_null(v)) return std::nullopt;
  return as_text(v, what);
}

std::optional<SecretString> as_optional_secret_text(const Value& v, std::string_view what) {
  if (is_null(v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v)) return SecretString(s->begin(), s->end());
  wrong_kind(v, what, "text");
}

std::string as_text_or_empty(const Value& v, std::string_view what) {
  return as_optional_text(v, what).value_or(std::string());
}

std::optional<std::int64_t> integer_result(const std::optional<Value>& v, std::string_view what) {
  if (!v) return std::nullopt;
  return as_integer(*v, what);
}

std::string display(const Value& v) {
  struct visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      std::ostringstream out;
      out << d;
      return out.str();
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return to_string(b); }
  };
  return std::visit(visitor{}, v);
}

}  // namespace vellamesh::common
