// Settings of the database engine for the whole process, made once before
// the engine is first used. vellamesh::prepare_engine (vellamesh/engine.h)
// is the programs' way to them.
#pragma once

namespace vellamesh::engine_settings {

struct settings {
  // The engine's memory statistics, which make every allocation of every
  // thread take one process-wide lock: off unless kept. A connection then
  // opens and closes about 15% faster, and threads stop queueing on it.
  bool keep_memory_statistics = false;
  // The engine's locks of the adaptive kind, which spin a moment before
  // they sleep, in place of its own. Every read begins and ends by taking
  // the one lock of the file's shared memory that all the process's
  // connections to it share, for well under a microsecond; the engine's
  // own locks put a thread that finds it taken to sleep and wake it again,
  // which costs more than the hold. False keeps the engine's own (to
  // measure the difference).
  bool adaptive_locks = true;
};

// Readies the engine for many threads on one database with `chosen`.
// The engine takes its settings only before it is initialised: once it is
// (by the program, or by a connection opened before), this leaves it as
// the program has it. Safe from any number of threads; the first call's
// choice holds. True when this call made the settings.
bool prepare_for_threads(const settings& chosen = {});

// Whether the engine runs on the adaptive locks.
bool adaptive_locks_installed();

}  // namespace vellamesh::engine_settings
