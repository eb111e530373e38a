#include "vellamesh/common/note.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <span>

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

struct code_point_range {
  char32_t first, last;
};

#include "common/unicode_table.inc"

constexpr bool ascending(std::span<const code_point_range> ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i)
    if (ranges[i].first > ranges[i].last || (i > 0 && ranges[i - 1].last >= ranges[i].first))
      return false;
  return true;
}
static_assert(ascending(kHiddenCodePoints), "the table is searched by halves");

// The code point of a well-formed UTF-8 sequence of two to four bytes.
char32_t code_point_of(std::string_view sequence) {
  char32_t value = static_cast<unsigned char>(sequence[0]) & (0x7f >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i)
    value = value << 6 | (static_cast<unsigned char>(sequence[i]) & 0x3f);
  return value;
}

// Characters that change how a terminal shows what follows them, or that
// it shows as nothing: the controls and format characters (the C1 controls,
// U+009B starting an escape sequence as ESC [ does; the bidirectional
// marks, embeddings, overrides and isolates, which can show a name
// reordered; zero-width spaces and joiners) and the line and paragraph
// separators, which break a line where none is.
bool is_hidden_control(std::string_view sequence) {
  const char32_t c = code_point_of(sequence);
  const auto after = std::upper_bound(
      std::begin(kHiddenCodePoints), std::end(kHiddenCodePoints), c,
      [](char32_t value, const code_point_range& range) { return value < range.first; });
  return after != std::begin(kHiddenCodePoints) && c <= std::prev(after)->last;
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
