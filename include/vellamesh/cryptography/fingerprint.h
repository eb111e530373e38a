// Short, comparable names for public keys, as operators compare them when
// they exchange keys.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <cstdint>

namespace vellamesh::fingerprint {

// "SHA256:" and the unpadded standard base64 of the SHA-256 of `der`, the
// form other key tools print.
std::string of_der(std::span<const std::uint8_t> der);

// The same for the bytes that key hex spells; throws common::Error when the
// text is not hexadecimal.
std::string of_key_hex(std::string_view key_hex);

}  // namespace vellamesh::fingerprint
