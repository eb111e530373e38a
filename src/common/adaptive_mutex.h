// A mutex of glibc's adaptive kind: a thread that finds it taken spins a
// moment before it sleeps. For locks held a fraction of a microsecond by
// many threads, where putting a waiter to sleep and waking it costs more
// than the wait.
#pragma once

#include <pthread.h>

namespace vellamesh::common {

class adaptive_mutex {
 public:
  adaptive_mutex() = default;
  adaptive_mutex(const adaptive_mutex&) = delete;
  adaptive_mutex& operator=(const adaptive_mutex&) = delete;
  ~adaptive_mutex() { pthread_mutex_destroy(&mutex_); }

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace vellamesh::common
