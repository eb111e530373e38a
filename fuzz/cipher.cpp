// CipherHelper with any key, IV and input: construction and encryption
// either work or fail with common::Error; what works is a counter-mode
// transformation: as long as its input, its own inverse, the same on every
// call, and from the second block on the same as a helper whose IV is one
// higher (the 128-bit counter, carries included).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellamesh/common/bytes.h"
#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/encryption.h"
#include "fuzz/fuzz_input.h"

using namespace vellamesh;

namespace {

// The IV's number plus one as 16 bytes; no result past 2^128 - 1 or for an
// IV that is not a 128-bit number.
std::optional<common::Bytes> next_counter(const common::Bytes& iv) {
  common::Bytes block(16, 0);
  if (iv.size() > 16) {
    for (std::size_t i = 0; i < iv.size() - 16; ++i)
      if (iv[i] != 0) return std::nullopt;
    std::copy(iv.end() - 16, iv.end(), block.begin());
  } else {
    std::copy(iv.begin(), iv.end(), block.end() - static_cast<std::ptrdiff_t>(iv.size()));
  }
  for (std::size_t i = 16; i-- > 0;)
    if (++block[i] != 0) return block;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::fuzz_input input(data, size);
  const std::string key_text = input.bytes(input.byte() % 48);
  const std::string iv_text = input.bytes(input.byte() % 40);
  const std::string plain = input.remaining();
  const common::SecretBytes key(key_text.begin(), key_text.end());
  const common::Bytes iv(iv_text.begin(), iv_text.end());
  try {
    const CipherHelper cipher(key, iv);
    const common::Bytes sealed = cipher.encrypt(plain);
    FUZZ_CHECK(sealed.size() == plain.size());
    FUZZ_CHECK(cipher.encrypt(plain) == sealed);
    FUZZ_CHECK(common::to_string(cipher.decrypt(sealed)) == plain);
    if (!key.empty() && plain.size() > 16) {
      const auto next = next_counter(iv);
      FUZZ_CHECK(next.has_value());  // otherwise encrypt had to refuse
      const CipherHelper later(key, *next);
      const common::Bytes tail = later.encrypt(std::string_view(plain).substr(16));
      FUZZ_CHECK(std::equal(tail.begin(), tail.end(), sealed.begin() + 16));
    }
  } catch (const common::Error&) {
  }
  return 0;
}
