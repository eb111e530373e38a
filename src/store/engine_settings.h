// Settings of the database engine for the whole process, made once before
// the engine is first used.
#pragma once

namespace vellamesh::engine_settings {

// Turns the engine's memory statistics off, which otherwise make every
// allocation of every thread take one process-wide lock (a connection then
// opens and closes about 15% faster, and threads stop queueing on it). The
// engine takes the setting only before it is initialised: once it is, this
// leaves it as the program has it. Safe from any number of threads.
void turn_off_memory_statistics();

}  // namespace vellamesh::engine_settings
