#include "store/engine_settings.h"

#include <array>
#include <map>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sqlite3.h>

#include "vellamesh/engine.h"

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
using static_array = std::array<engine_mutex*, kLastStatic - kFirstStatic + 1>;

// Made when the library is loaded, before any thread can ask for them.
const static_array static_mutexes = [] {
  static_array made{};
  for (auto& mutex : made) mutex = new_mutex(PTHREAD_MUTEX_ADAPTIVE_NP);
  return made;
}();

// A later engine may know static ids beyond these headers': each gets a
// lock of its own the first time it is asked for, kept for the process.
engine_mutex* later_static(int id) {
  static std::mutex guard;
  // Never destroyed: the engine may ask for them until the process ends.
  static auto* const made = new std::map<int, engine_mutex*>;
  const std::lock_guard lock(guard);
  engine_mutex*& mutex = (*made)[id];
  if (mutex == nullptr) mutex = new_mutex(PTHREAD_MUTEX_ADAPTIVE_NP);
  return mutex;
}

int init() { return SQLITE_OK; }
int end() { return SQLITE_OK; }

sqlite3_mutex* alloc(int id) {
  switch (id) {
    case SQLITE_MUTEX_FAST: return as_engine(new_mutex(PTHREAD_MUTEX_ADAPTIVE_NP));
    case SQLITE_MUTEX_RECURSIVE: return as_engine(new_mutex(PTHREAD_MUTEX_RECURSIVE));
    default:
      if (id < kFirstStatic) return nullptr;
      if (id > kLastStatic) return as_engine(later_static(id));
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

// Asked only in the engine's assert()s: a lock that cannot tell answers
// true to both, as the engine allows, so that no assertion fails on it.
int held(sqlite3_mutex*) { return 1; }
int not_held(sqlite3_mutex*) { return 1; }

const sqlite3_mutex_methods kAdaptiveMutexes = {init,      end,   alloc, free_mutex, enter,
                                                try_enter, leave, held,  not_held};

bool all_static_mutexes_made() {
  for (const engine_mutex* mutex : static_mutexes)
    if (mutex == nullptr) return false;
  return true;
}

}  // namespace

bool prepare_for_threads(const settings& chosen) {
  static std::once_flag once;
  bool made = false;
  std::call_once(once, [&chosen, &made] {
    // SQLITE_MISUSE: the engine is initialised already, and its settings
    // are the program's.
    const int memory =
        chosen.keep_memory_statistics ? SQLITE_OK : sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (memory != SQLITE_OK) return;
    if (chosen.adaptive_locks && all_static_mutexes_made())
      sqlite3_config(SQLITE_CONFIG_MUTEX, &kAdaptiveMutexes);
    made = sqlite3_initialize() == SQLITE_OK;
  });
  return made;
}

bool adaptive_locks_installed() {
  // The engine asks for its settings only before it is initialised; a
  // static lock it hands out tells whose they are at any time.
  return sqlite3_mutex_alloc(kLastStatic) == as_engine(static_mutexes.back());
}

}  // namespace vellamesh::engine_settings

namespace vellamesh {

bool prepare_engine(const engine_options& options) {
  engine_settings::settings chosen;
  chosen.keep_memory_statistics = options.keep_memory_statistics;
  return engine_settings::prepare_for_threads(chosen);
}

}  // namespace vellamesh
