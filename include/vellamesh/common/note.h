// Notes for the operator: one line each on standard error, starting
// "vellamesh: ", kept apart from the console lines of standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vellamesh::note {

// Sends every note from now on to `sink` instead of standard error: the
// whole line as it would be printed ("vellamesh: ..."), without its line
// feed. An empty function restores standard error. Callable from any
// thread, as console::set_sink.
void set_sink(std::function<void(std::string_view)> sink);

// Writes "vellamesh: " and `text` as one line on standard error, or hands
// that line to the sink.
void print(std::string_view text);

// Writes "vellamesh: warning: " and `text` as one line on standard error.
void warn(std::string_view text);

// `text` with every character of Unicode's categories Cc and Cf
// (controls and format characters: line feeds, DEL, the C1 controls, the
// bidirectional marks, overrides and isolates, zero-width spaces, the
// byte-order mark), the line and paragraph separators (Zl, Zp) and every
// byte that is not part of well-formed UTF-8 spelled as \xNN, one per
// byte, and backslashes doubled, so that a file name or an argument can
// neither break a note across lines nor make a terminal show it as other
// text. The one spelling for every path and argument that reaches
// standard error.
std::string printable(std::string_view text);

// Whether printable() spells every character of `text` as it stands
// (backslashes apart, which it doubles): whether `text` holds no control,
// format character, line or paragraph separator or byte that is not part
// of well-formed UTF-8.
bool is_plain(std::string_view text);

// `text` in double quotes, spelled as printable() does, with inner double
// quotes escaped: the form for arguments and names as the operator typed
// them.
std::string quoted(std::string_view text);

}  // namespace vellamesh::note
