// The code of a failure, for tests that expect one.
#pragma once

#include <functional>
#include <optional>

#include "vellamesh/common/error.h"

namespace vellamesh::test_support {

// The code of the common::Error that `fn` throws, if it throws one.
inline std::optional<common::ErrorCode> code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::Error& e) {
    return e.code();
  }
  return std::nullopt;
}

}  // namespace vellamesh::test_support
