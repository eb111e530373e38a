// The configuration reader: any text either yields the address or fails
// with common::Error, and what it yields is what a JSON parser finds there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vellamesh/common/error.h"
#include "vellamesh/setup/address.h"
#include "fuzz/fuzz_input.h"

using namespace vellamesh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  address::local_address local;
  try {
    local = address::parse_local_address(text);
  } catch (const common::Error&) {
    return 0;
  }
  const auto config = nlohmann::json::parse(text);
  FUZZ_CHECK(config.is_object());
  FUZZ_CHECK(config.at("ip").get<std::string>() == local.ip);
  const auto& port = config.at("port");
  FUZZ_CHECK(port.is_number() || port.is_string());
  return 0;
}
