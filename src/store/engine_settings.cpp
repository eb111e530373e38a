#include "store/engine_settings.h"

#include <mutex>

#include <sqlite3.h>

namespace vellamesh::engine_settings {

void turn_off_memory_statistics() {
  static std::once_flag once;
  std::call_once(once, [] {
    // SQLITE_MISUSE: the engine is initialised already (by the program, or
    // by a connection opened before), and its settings are the program's.
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK) sqlite3_initialize();
  });
}

}  // namespace vellamesh::engine_settings
