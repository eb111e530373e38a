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

// `text` with every control character (line feeds included) and DEL
// spelled as \xNN and backslashes doubled, so that a file name or an
// argument cannot break a note across lines.
std::string printable(std::string_view text);

// `text` in double quotes, spelled as printable() does, with inner double
// quotes escaped: the form for arguments and names as the operator typed
// them.
std::string quoted(std::string_view text);

}  // namespace vellamesh::note
