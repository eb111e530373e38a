// Settings of the database engine for the whole process, made once before
// the engine is first used.
#pragma once

namespace vellamesh::engine_settings {

// Readies the engine for many threads on one database:
// - Its memory statistics off (unless `keep_memory_statistics`), which
//   otherwise make every allocation of every thread take one process-wide
//   lock: a connection then opens and closes about 15% faster, and threads
//   stop queueing on it.
// - Its locks of the adaptive kind, which spin a moment before they sleep.
//   Every read begins and ends by taking the one lock of the file's shared
//   memory that all the process's connections to it share, for well under
//   a microsecond; the engine's own locks put a thread that finds it taken
//   to sleep and wake it again, which costs more than the hold, so that
//   eight reading threads spent a fifth of their time in the kernel.
// The engine takes its settings only before it is initialised: once it is
// (by the program, or by a connection opened before), this leaves it as
// the program has it. Safe from any number of threads; the first call's
// choice holds.
void prepare_for_threads(bool keep_memory_statistics = false);

}  // namespace vellamesh::engine_settings
