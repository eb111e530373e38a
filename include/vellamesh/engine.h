// The database engine's settings for the whole process.
//
//   int main() {
//     vellamesh::prepare_engine();  // before any node is opened
//     auto node = vellamesh::node::open("/srv/vellamesh");
//
// The engine takes its settings only before it is first used, and they
// hold for every connection of the process, whatever opens it: so they
// are one call of the program, not an option of a handle. node::open
// makes this call with the defaults when the program has made none.
#pragma once

namespace vellamesh {

struct engine_options {
  // The engine keeps memory statistics unless told otherwise, which makes
  // every allocation of every thread take one process-wide lock; they are
  // turned off unless this keeps them.
  bool keep_memory_statistics = false;
};

// Readies the engine for many threads on the node's databases: its memory
// statistics as `options` says, and its locks of a kind that spins a
// moment before it sleeps. Call it once, before the program opens a node
// or uses the engine otherwise. Returns true when this call made the
// settings; false when they were made before (by an earlier call, by
// node::open, or by the program itself initialising the engine, whose
// settings then stay as they are), and then this call changes nothing.
// Safe from any number of threads; prints nothing.
bool prepare_engine(const engine_options& options = {});

}  // namespace vellamesh
