#include "vellamesh/common/hex.h"

#include "vellamesh/common/error.h"

namespace vellamesh::hex {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

template <class Out>
Out decode_into(std::string_view text, std::string_view what) {
  if (text.size() % 2 != 0)
    throw common::Error(
        std::string(what) + " is not hexadecimal: odd length " + std::to_string(text.size()),
        common::ErrorCode::bad_input);
  Out out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0)
      throw common::Error(std::string(what) + " is not hexadecimal: bad character at offset " +
                              std::to_string(hi < 0 ? i : i + 1),
                          common::ErrorCode::bad_input);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

common::Bytes decode(std::string_view text, std::string_view what) {
  return decode_into<common::Bytes>(text, what);
}

common::SecretBytes decode_secret(std::string_view text, std::string_view what) {
  return decode_into<common::SecretBytes>(text, what);
}

}  // namespace vellamesh::hex
