#include "vellamesh/setup/address.h"

#include <nlohmann/json.hpp>

#include "vellamesh/common/error.h"
#include "common/paths.h"
#include "common/small_file.h"
#include "store/node_names.h"

namespace vellamesh::address {
namespace {

common::Value port_value(const nlohmann::json& port, const std::string& config_name) {
  if (port.is_number_integer()) return port.get<std::int64_t>();
  if (port.is_number_float()) return port.get<double>();
  if (port.is_string()) return port.get<std::string>();
  throw common::Error(config_name + ": \"port\" must be a number or text",
                      common::ErrorCode::bad_input);
}

}  // namespace

local_address parse_local_address(std::string_view config_text, std::string_view config_name) {
  const std::string name(config_name);
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(config_text);
  } catch (const nlohmann::json::exception& e) {
    throw common::Error(name + " is not valid JSON: " + e.what(), common::ErrorCode::bad_input);
  }
  if (!config.is_object())
    throw common::Error(name + " is not a JSON object", common::ErrorCode::bad_input);
  const auto ip = config.find("ip");
  const auto port = config.find("port");
  if (ip == config.end())
    throw common::Error(name + " has no \"ip\" member", common::ErrorCode::bad_input);
  if (port == config.end())
    throw common::Error(name + " has no \"port\" member", common::ErrorCode::bad_input);
  if (!ip->is_string())
    throw common::Error(name + ": \"ip\" must be text", common::ErrorCode::bad_input);
  return {ip->get<std::string>(), port_value(*port, name)};
}

local_address get_local_address() { return get_local_address(node_names::kConfigFileName); }

// Named by its absolute path: the working directory it is read from need
// not be the one the operator has in mind.
local_address get_local_address(const std::filesystem::path& config_file) {
  const std::string name = paths::shown(config_file);
  return parse_local_address(small_file::read(config_file, "cannot read " + name), name);
}

}  // namespace vellamesh::address
