#include "vellamesh/common/note.h"

#include <iostream>

#include "common/sink.h"

namespace vellamesh::note {
namespace {

// Written here because bytes that are not UTF-8 (file names need not be)
// must pass unchanged, which a JSON writer's escaping would refuse.
void escape_into(std::string& out, char c, bool escape_quote) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7f) {
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  } else if (c == '\\' || (escape_quote && c == '"')) {
    out += '\\';
    out += c;
  } else {
    out += c;
  }
}

sink::Slot& note_sink() {
  static sink::Slot slot;
  return slot;
}

}  // namespace

void set_sink(std::function<void(std::string_view)> sink) { note_sink().set(std::move(sink)); }

void print(std::string_view text) {
  std::string line = "vellamesh: ";
  line += text;
  if (const auto sink = note_sink().get()) return (*sink)(line);
  line += '\n';
  // One write, so that the line is never split by another writer.
  std::cerr << line << std::flush;
}

void warn(std::string_view text) { print("warning: " + std::string(text)); }

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) escape_into(out, c, false);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) escape_into(out, c, true);
  out += '"';
  return out;
}

}  // namespace vellamesh::note
