// The address record text: for any IP, port and key that are UTF-8 it is
// ASCII JSON that parses back to the same three texts, in the order ip,
// port, rsa_pub, with lowercase \u escapes and ", " and ": " between the
// parts; for anything else it fails with common::Error.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vellamesh/common/error.h"
#include "vellamesh/store/database_query/fingers.h"
#include "fuzz/fuzz_input.h"

using namespace vellamesh;

namespace {

bool is_utf8(const std::string& text) {
  try {
    nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// Bytes outside JSON strings: exactly the record's punctuation.
std::string outside_strings(const std::string& record) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (in_string && c == '\\') {
      ++i;
    } else if (c == '"') {
      in_string = !in_string;
      out += c;
    } else if (!in_string) {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::fuzz_input input(data, size);
  const std::string ip = input.piece();
  const std::string port = input.piece();
  const std::string key = input.remaining();
  std::string record;
  try {
    record = database_query::_make_address_record(ip, port, key);
  } catch (const common::Error&) {
    FUZZ_CHECK(!(is_utf8(ip) && is_utf8(port) && is_utf8(key)));
    return 0;
  }
  FUZZ_CHECK(is_utf8(ip) && is_utf8(port) && is_utf8(key));
  for (std::size_t i = 0; i < record.size(); ++i) {
    const auto c = static_cast<unsigned char>(record[i]);
    FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    if (c == '\\' && record[i + 1] == 'u')
      for (std::size_t j = i + 2; j < i + 6; ++j)
        FUZZ_CHECK(!(record[j] >= 'A' && record[j] <= 'F'));
    if (c == '\\') ++i;
  }
  FUZZ_CHECK(outside_strings(record) == "{\"\": \"\", \"\": \"\", \"\": \"\"}");
  const auto parsed = nlohmann::ordered_json::parse(record);
  FUZZ_CHECK(parsed.size() == 3);
  auto member = parsed.begin();
  FUZZ_CHECK(member.key() == "ip" && member.value() == ip);
  ++member;
  FUZZ_CHECK(member.key() == "port" && member.value() == port);
  ++member;
  FUZZ_CHECK(member.key() == "rsa_pub" && member.value() == key);
  return 0;
}
