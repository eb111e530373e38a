// Splits a fuzz input into the values a target needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace vellamesh::fuzz {

class fuzz_input {
 public:
  fuzz_input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  // The next `n` bytes, or fewer when the input ends.
  std::string bytes(std::size_t n) {
    n = std::min(n, rest_.size());
    std::string out(reinterpret_cast<const char*>(rest_.data()), n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // A piece whose length is given by the next byte.
  std::string piece() { return bytes(byte()); }
  std::string remaining() { return bytes(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Ends the run the way libFuzzer reports a finding.
[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  __builtin_trap();
}

#define FUZZ_CHECK(condition)                      \
  do {                                             \
    if (!(condition)) ::fuzz::finding(#condition); \
  } while (0)

}  // namespace vellamesh::fuzz
