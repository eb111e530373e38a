// The engine's locks as the node's programs set them up: what the engine
// counts on of each kind; and the process-wide settings, made once by the
// program or by the first node::open.
#include <cstdlib>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vellamesh/common/error.h"
#include "vellamesh/engine.h"
#include "vellamesh/node.h"
#include "store/engine_settings.h"
#include "support/engine_setup.h"
#include "support/process.h"
#include "support/temp_node.h"

using namespace vellamesh;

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

TEST(EngineLocksTest, TheTestProcessRunsOnTheAdaptiveLocks) {
  EXPECT_TRUE(engine_settings::adaptive_locks_installed());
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
}

// A static lock is one lock for everyone who asks for it, the ids of a
// later engine than these headers' included.
TEST(EngineLocksTest, EveryStaticIdHasALockOfItsOwn) {
  constexpr int kBeyondTheHeaders = SQLITE_MUTEX_STATIC_VFS3 + 3;
  sqlite3_mutex* earlier = nullptr;
  for (const int id : {SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_APP2, SQLITE_MUTEX_STATIC_VFS3,
                       kBeyondTheHeaders, kBeyondTheHeaders + 1}) {
    SCOPED_TRACE(id);
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(id);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(sqlite3_mutex_alloc(id), mutex);
    EXPECT_NE(mutex, earlier);
    sqlite3_mutex_enter(mutex);
    EXPECT_FALSE(free_for_another_thread(mutex));
    sqlite3_mutex_leave(mutex);
    earlier = mutex;
  }
}

// How a fresh process starts the engine, and what it then finds of the
// engine's settings. `start` returns false when a call of it went wrong.
struct engine_start {
  const char* name;
  std::function<bool()> start;
  bool statistics;  // whether the engine counts its memory
  bool adaptive;    // whether its locks are the adaptive ones
};

// node::open on a folder without a node, which fails not_found after it
// has readied the engine.
bool open_no_node(const node_options& options = {}) {
  const test_support::temp_directory empty;
  try {
    node::open(empty.path(), options);
  } catch (const common::Error& e) {
    return e.code() == common::ErrorCode::not_found;
  }
  return false;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool open_no_node_keeping_statistics() {
  node_options options;
  options.keep_memory_statistics = true;
  return open_no_node(options);
}
#pragma GCC diagnostic pop

const engine_start kStarts[] = {
    {"node_open_without_a_call", [] { return open_no_node(); }, false, true},
    {"prepare_engine", [] { return prepare_engine() && open_no_node(); }, false, true},
    {"prepare_engine_keeping_statistics",
     [] { return prepare_engine({.keep_memory_statistics = true}) && open_no_node(); }, true, true},
    {"the_deprecated_option_of_the_first_open", open_no_node_keeping_statistics, true, true},
    {"the_program_initialising_the_engine_itself",
     [] { return sqlite3_initialize() == SQLITE_OK && open_no_node(); }, true, false},
};

class EngineStartDeathTest : public ::testing::TestWithParam<engine_start> {};

// Run in a fresh process, as a program starts: after the start, a call of
// the program makes no settings, and the engine has those of the start.
// The child's exit status says what it found: 1 statistics, 2 adaptive
// locks, 4 a later call made settings, 8 the start went wrong.
TEST_P(EngineStartDeathTest, TheFirstSettingsHoldForTheProcess) {
  if (!test_support::emulator().empty())
    GTEST_SKIP() << "the fresh process is this program executed again, which needs "
                    "binfmt_misc under emulation";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(test_support::kEngineAsItStarts, "1", 1);
  const engine_start& start = GetParam();
  EXPECT_EXIT(
      {
        const bool started = start.start();
        const bool later_made = prepare_engine({.keep_memory_statistics = !start.statistics});
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        std::exit((sqlite3_memory_highwater(0) > 0 ? 1 : 0) |
                  (engine_settings::adaptive_locks_installed() ? 2 : 0) | (later_made ? 4 : 0) |
                  (started ? 0 : 8));
      },
      ::testing::ExitedWithCode((start.statistics ? 1 : 0) | (start.adaptive ? 2 : 0)), "");
  ::unsetenv(test_support::kEngineAsItStarts);
}

INSTANTIATE_TEST_SUITE_P(Starts, EngineStartDeathTest, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<engine_start>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
