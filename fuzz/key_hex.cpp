// Key hex to key: any text either parses or fails with common::Error, and a
// key that parses spells back to the same key hex (in lowercase), so one
// key never has two stored forms. The search for private key material in
// a key file takes any bytes, and finds every private key that parses,
// also with a line pasted into it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vellamesh/common/error.h"
#include "vellamesh/common/hex.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "setup/key_text.h"
#include "fuzz/fuzz_input.h"

using namespace vellamesh;

namespace {

std::string lowercase(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void private_hex(const std::string& text) {
  try {
    const auto key = rsa_helper::parse_private_key_hex(text);
    const auto again = rsa_helper::private_key_hex(key);
    FUZZ_CHECK(std::string(again.begin(), again.end()) == lowercase(text));
    rsa_helper::public_key_hex(key);
    FUZZ_CHECK(key_text::holds_private_key_material(text));
    // A line pasted into its middle hides none of it.
    const std::size_t middle = text.size() / 2;
    FUZZ_CHECK(key_text::holds_private_key_material(text.substr(0, middle) + "\nabc\n" +
                                                    text.substr(middle)));
  } catch (const common::Error&) {
  }
}

void public_hex(const std::string& text) {
  try {
    const auto key = rsa_helper::parse_public_key_hex(text);
    FUZZ_CHECK(rsa_helper::public_key_hex(key) == lowercase(text));
  } catch (const common::Error&) {
  }
}

void any_der(const std::string& bytes) {
  try {
    const auto key = rsa_helper::parse_key_der(fuzz::as_bytes(bytes));
    const auto der = rsa_helper::key_der(key);
    FUZZ_CHECK(std::string(der.begin(), der.end()) == bytes);
    if (key.is_private) FUZZ_CHECK(key_text::holds_private_key_material(bytes));
  } catch (const common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::fuzz_input input(data, size);
  const std::uint8_t mode = input.byte();
  const std::string rest = input.remaining();
  switch (mode % 3) {
    case 0: private_hex(rest); break;
    case 1: public_hex(rest); break;
    default: any_der(rest); break;
  }
  key_text::holds_private_key_material(rest);
  return 0;
}
