// Digest parsing in verify_digest: any digest bytes give true, false or
// common::Error (never a crash), and the answer is true exactly when they
// spell the signature's number, of the signed message: with or without
// "0x", in either case, with any leading zeros.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "fuzz/fuzz_input.h"

using namespace vellamesh;

namespace {

struct signed_sample {
  rsa_helper::key public_key;
  std::string message = "10.0.0.7_17001_30820122_end";
  std::string digits;  // the signature's number, lowercase, no leading zeros
};

const signed_sample& signed_message() {
  static const signed_sample made = [] {
    signed_sample s;
    EVP_PKEY* raw = EVP_RSA_gen(2048);
    const rsa_helper::key prv{rsa_helper::pkey_ptr(raw), true};
    s.public_key = rsa_helper::public_half(prv);
    const auto digest = rsa_helper::create_digest(fuzz::as_bytes(s.message), prv);
    s.digits = std::string(digest.begin() + 2, digest.end());
    return s;
  }();
  return made;
}

// The number a digest spells, as verify_digest is meant to read it; no
// result when it is not hexadecimal text.
std::optional<std::string> number_of(std::string digest) {
  if (digest.size() >= 2 && digest[0] == '0' && (digest[1] == 'x' || digest[1] == 'X'))
    digest.erase(0, 2);
  if (digest.empty()) return std::nullopt;
  for (auto& c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto first = digest.find_first_not_of('0');
  return first == std::string::npos ? "0" : digest.substr(first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signed_message();
  return 0;
}

// The signature spelled as the input chooses: prefix, leading zeros, the
// case of each digit, and perhaps one byte changed.
std::string respelled(const std::string& digits, fuzz::fuzz_input& input) {
  static const char* const kPrefixes[] = {"", "0x", "0X"};
  std::string text = kPrefixes[input.byte() % 3] + std::string(input.byte() % 8, '0');
  for (std::size_t i = 0; i < digits.size(); ++i)
    text += (input.byte() & 1) ? static_cast<char>(std::toupper(digits[i])) : digits[i];
  if (input.byte() % 4 == 0 && !text.empty())
    text[input.byte() % text.size()] = static_cast<char>(input.byte());
  return text;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const signed_sample& s = signed_message();
  fuzz::fuzz_input input(data, size);
  const std::uint8_t mode = input.byte() % 3;
  const std::string message = mode == 1 ? input.piece() : s.message;
  const std::string digest = mode == 2 ? respelled(s.digits, input) : input.remaining();
  const auto number = number_of(digest);
  try {
    const bool valid =
        rsa_helper::verify_digest(fuzz::as_bytes(message), s.public_key, fuzz::as_bytes(digest));
    FUZZ_CHECK(number.has_value());
    FUZZ_CHECK(valid == (message == s.message && *number == s.digits));
  } catch (const common::Error&) {
    FUZZ_CHECK(!number.has_value());
  }
  return 0;
}
