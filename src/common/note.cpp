#include "vellamesh/common/note.h"

#include <algorithm>
#include <iostream>

#include "common/sink.h"

namespace vellamesh::note {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void escape_byte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0f];
}

// A lead byte of UTF-8: the length of its sequence and the bounds of the
// second byte, which rule out overlong forms, surrogates and values past
// U+10FFFF; a length of 0 for a byte that leads no sequence.
struct lead_byte {
  std::size_t length;
  unsigned char low, high;
};

lead_byte lead_of(unsigned char byte) {
  if (byte >= 0xc2 && byte <= 0xdf) return {2, 0x80, 0xbf};
  if (byte == 0xe0) return {3, 0xa0, 0xbf};
  if (byte == 0xed) return {3, 0x80, 0x9f};
  if (byte >= 0xe1 && byte <= 0xef) return {3, 0x80, 0xbf};
  if (byte == 0xf0) return {4, 0x90, 0xbf};
  if (byte >= 0xf1 && byte <= 0xf3) return {4, 0x80, 0xbf};
  if (byte == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_length(std::string_view text) {
  const auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const lead_byte lead = lead_of(at(0));
  if (lead.length == 0 || text.size() < lead.length || at(1) < lead.low || at(1) > lead.high)
    return 0;
  for (std::size_t i = 2; i < lead.length; ++i)
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  return lead.length;
}

// Characters that change how a terminal shows what follows them: the C1
// controls (U+0080..U+009F, U+009B starts an escape sequence like ESC [)
// and the bidirectional embeddings, overrides and isolates
// (U+202A..U+202E, U+2066..U+2069), which can show a name reordered.
bool is_hidden_control(std::string_view sequence) {
  const auto at = [&sequence](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2) return at(0) == 0xc2 && at(1) <= 0x9f;
  if (sequence.size() != 3 || at(0) != 0xe2) return false;
  return (at(1) == 0x80 && at(2) >= 0xaa && at(2) <= 0xae) ||
         (at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9);
}

// The character at the start of `text`: its bytes, and whether a terminal
// shows it as it is. A byte that is not part of a well-formed sequence is
// a character of one byte that is not shown.
struct character {
  std::size_t length;
  bool shown;
};

character character_at(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text.front());
  if (byte < 0x20 || byte == 0x7f) return {1, false};
  if (byte < 0x80) return {1, true};
  const std::size_t length = utf8_length(text);
  if (length == 0) return {1, false};
  return {length, !is_hidden_control(text.substr(0, length))};
}

// Written here because names need not be UTF-8: a byte that is not part of
// a well-formed sequence is spelled as \xNN, as controls are, so that every
// name keeps one spelling that shows where it differs.
enum class quote_mark { as_is, escaped };

std::string escaped(std::string_view text, quote_mark quote) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const character c = character_at(text);
    if (!c.shown) {
      for (std::size_t i = 0; i < c.length; ++i)
        escape_byte(out, static_cast<unsigned char>(text[i]));
    } else {
      if (text.front() == '\\' || (quote == quote_mark::escaped && text.front() == '"'))
        out += '\\';
      out.append(text.substr(0, c.length));
    }
    text.remove_prefix(c.length);
  }
  return out;
}

sink::slot& note_sink() {
  static sink::slot slot;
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

std::string printable(std::string_view text) { return escaped(text, quote_mark::as_is); }

std::string quoted(std::string_view text) { return '"' + escaped(text, quote_mark::escaped) + '"'; }

bool is_plain(std::string_view text) {
  while (!text.empty()) {
    const character c = character_at(text);
    if (!c.shown) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

}  // namespace vellamesh::note
