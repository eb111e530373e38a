#include "store/engine_settings.h"

#include <array>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sqlite3.h>

namespace vellamesh::engine_settings {
namespace {

// The engine's lock interface over POSIX mutexes: its "fast" and static
// locks adaptive, its recursive ones recursive, as the engine's own are.
struct engine_mutex {
  pthread_mutex_t mutex;
};

sqlite3_mutex* as_engine(engine_mutex* mutex) { return reinterpret_cast<sqlite3_mutex*>(mutex); }
pthread_mutex_t* as_pthread(sqlite3_mutex* mutex) {
  return &reinterpret_cast<engine_mutex*>(mutex)->mutex;
}

engine_mutex* new_mutex(int kind) {
  auto* made = new (std::nothrow) engine_mutex;
  if (made == nullptr) return nullptr;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, kind);
  const int rc = pthread_mutex_init(&made->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc == 0) return made;
  delete made;
  return nullptr;
}

constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kLastStatic = SQLITE_MUTEX_STATIC_VFS3;

// Made when the library is loaded, before any thread can ask for them.
std::array<engine_mutex*, kLastStatic - kFirstStatic + 1> static_mutexes = [] {
  std::array<engine_mutex*, kLastStatic - kFirstStatic + 1> made{};
  for (auto& mutex : made) mutex = new_mutex(PTHREAD_MUTEX_ADAPTIVE_NP);
  return made;
}();

int init() { return SQLITE_OK; }
int end() { return SQLITE_OK; }

sqlite3_mutex* alloc(int id) {
  switch (id) {
    case SQLITE_MUTEX_FAST: return as_engine(new_mutex(PTHREAD_MUTEX_ADAPTIVE_NP));
    case SQLITE_MUTEX_RECURSIVE: return as_engine(new_mutex(PTHREAD_MUTEX_RECURSIVE));
    default:
      if (id < kFirstStatic || id > kLastStatic) return nullptr;
      return as_engine(static_mutexes[static_cast<std::size_t>(id - kFirstStatic)]);
  }
}

void free_mutex(sqlite3_mutex* mutex) {
  auto* owned = reinterpret_cast<engine_mutex*>(mutex);
  pthread_mutex_destroy(&owned->mutex);
  delete owned;
}

void enter(sqlite3_mutex* mutex) { pthread_mutex_lock(as_pthread(mutex)); }
int try_enter(sqlite3_mutex* mutex) {
  return pthread_mutex_trylock(as_pthread(mutex)) == 0 ? SQLITE_OK : SQLITE_BUSY;
}
void leave(sqlite3_mutex* mutex) { pthread_mutex_unlock(as_pthread(mutex)); }

// The engine asks whether a lock is held only in its debugging builds,
// which accept none here, as its own release builds give none.
const sqlite3_mutex_methods kAdaptiveMutexes = {init,      end,   alloc,   free_mutex, enter,
                                                try_enter, leave, nullptr, nullptr};

bool all_static_mutexes_made() {
  for (const engine_mutex* mutex : static_mutexes)
    if (mutex == nullptr) return false;
  return true;
}

}  // namespace

void prepare_for_threads(bool keep_memory_statistics) {
  static std::once_flag once;
  std::call_once(once, [keep_memory_statistics] {
    // SQLITE_MISUSE: the engine is initialised already, and its settings
    // are the program's.
    const int memory =
        keep_memory_statistics ? SQLITE_OK : sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (memory != SQLITE_OK) return;
    if (all_static_mutexes_made()) sqlite3_config(SQLITE_CONFIG_MUTEX, &kAdaptiveMutexes);
    sqlite3_initialize();
  });
}

}  // namespace vellamesh::engine_settings
