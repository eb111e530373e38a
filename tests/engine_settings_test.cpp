// The engine's locks as the node's programs set them up: what the engine
// counts on of each kind.
#include <future>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

// Whether another thread can take `mutex` now.
bool free_for_another_thread(sqlite3_mutex* mutex) {
  return std::async(std::launch::async,
                    [mutex] {
                      if (sqlite3_mutex_try(mutex) != SQLITE_OK) return false;
                      sqlite3_mutex_leave(mutex);
                      return true;
                    })
      .get();
}

TEST(EngineLocksTest, EachKindHoldsAsTheEngineCountsOn) {
  for (const int kind : {SQLITE_MUTEX_FAST, SQLITE_MUTEX_RECURSIVE}) {
    SCOPED_TRACE(kind);
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(kind);
    ASSERT_NE(mutex, nullptr);
    sqlite3_mutex_enter(mutex);
    EXPECT_FALSE(free_for_another_thread(mutex));
    // A recursive lock is taken again by the thread that holds it.
    if (kind == SQLITE_MUTEX_RECURSIVE) {
      ASSERT_EQ(sqlite3_mutex_try(mutex), SQLITE_OK);
      sqlite3_mutex_leave(mutex);
      EXPECT_FALSE(free_for_another_thread(mutex));
    }
    sqlite3_mutex_leave(mutex);
    EXPECT_TRUE(free_for_another_thread(mutex));
    sqlite3_mutex_free(mutex);
  }
  // A static lock is one lock for everyone who asks for it.
  sqlite3_mutex* first = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1), first);
  EXPECT_NE(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP2), first);
  sqlite3_mutex_enter(first);
  EXPECT_FALSE(free_for_another_thread(first));
  sqlite3_mutex_leave(first);
}

}  // namespace
