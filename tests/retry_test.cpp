// retry_within: a busy failure is tried again until the deadline, any
// other failure ends at once.
#include "vellamesh/retry.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

using namespace vellamesh;
using common::ErrorCode;
using std::chrono::steady_clock;

namespace {

struct retry_case {
  const char* name;
  int failures;                     // the tries that fail before one succeeds
  ErrorCode code;                   // how they fail
  steady_clock::duration within;    // the caller's deadline, from now
  int tries;                        // what retry_within makes
  std::optional<ErrorCode> thrown;  // what it throws; none: the result
};

const retry_case kCases[] = {
    {"succeeds at once", 0, ErrorCode::busy, std::chrono::seconds(60), 1, std::nullopt},
    {"busy twice, then done", 2, ErrorCode::busy, std::chrono::seconds(60), 3, std::nullopt},
    {"not retryable", 5, ErrorCode::constraint, std::chrono::seconds(60), 1, ErrorCode::constraint},
    {"busy past the deadline", 5, ErrorCode::busy, steady_clock::duration::zero(), 1,
     ErrorCode::busy},
};

TEST(RetryWithinTest, TriesABusyCallAgainUntilTheDeadline) {
  for (const retry_case& c : kCases) {
    SCOPED_TRACE(c.name);
    int tries = 0;
    const auto work = [&] {
      if (++tries <= c.failures) throw common::Error("failed", c.code);
      return tries * 10;
    };
    try {
      EXPECT_EQ(retry_within(c.within, work), c.tries * 10);
      EXPECT_FALSE(c.thrown);
    } catch (const common::Error& e) {
      ASSERT_TRUE(c.thrown) << e.what();
      EXPECT_EQ(e.code(), *c.thrown);
    }
    EXPECT_EQ(tries, c.tries);
  }
}

// A deadline is never overrun by more than the last pause, which is cut at
// the time left.
TEST(RetryWithinTest, GivesUpAtTheDeadline) {
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(30);
  int tries = 0;
  EXPECT_THROW(retry_within(deadline,
                            [&]() -> int {
                              ++tries;
                              throw common::Error("locked", ErrorCode::busy);
                            }),
               common::Error);
  EXPECT_GE(steady_clock::now(), deadline);
  EXPECT_GT(tries, 1);
}

}  // namespace
