// Trying a call again while it fails only for a while.
//
//   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
//   const auto id = vellamesh::retry_within(deadline, [&] { return node.place_finger(n, d); });
//
// A call that fails retryable (common::Error::retryable(): busy, a lock
// another program held throughout the call's own wait) is tried again,
// after a pause that grows from 1 ms to 50 ms, until it succeeds or the
// steady clock passes `deadline`; then the last failure is thrown. Any
// other failure is thrown at once. Each try is a whole call, so a call that
// writes must be one a second try may repeat (every node call is: a write
// that failed busy changed nothing).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "vellamesh/common/error.h"

namespace vellamesh {

template <class Work>
decltype(auto) retry_within(std::chrono::steady_clock::time_point deadline, Work&& work) {
  std::chrono::milliseconds pause(1);
  for (;;) {
    try {
      return work();
    } catch (const common::Error& e) {
      const auto now = std::chrono::steady_clock::now();
      if (!e.retryable() || now >= deadline) throw;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

// The same with the deadline `within` from now.
template <class Work>
decltype(auto) retry_within(std::chrono::steady_clock::duration within, Work&& work) {
  return retry_within(std::chrono::steady_clock::now() + within, std::forward<Work>(work));
}

}  // namespace vellamesh
