// Lowercase hexadecimal spelling of byte strings.
#pragma once

#include <string>
#include <string_view>

#include "vellamesh/common/bytes.h"

namespace vellamesh::hex {

// Two lowercase digits per byte, no prefix or separators.
template <class String = std::string, class ByteRange>
String encode(const ByteRange& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  String out;
  out.resize(std::size(bytes) * 2);
  std::size_t i = 0;
  for (auto byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    out[i++] = kDigits[b >> 4];
    out[i++] = kDigits[b & 0x0f];
  }
  return out;
}

// The value of one hexadecimal digit of either case, or -1.
int digit_value(char c);

// Accepts upper and lower case; throws common::Error on an odd length or a
// character that is not a hexadecimal digit. `what` names the value in the
// message ("stored AES key", "key file").
common::Bytes decode(std::string_view text, std::string_view what = "hex text");
common::SecretBytes decode_secret(std::string_view text, std::string_view what = "hex text");

}  // namespace vellamesh::hex
