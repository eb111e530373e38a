// The node's own address, as the operator wrote it in config.json.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vellamesh/common/value.h"

namespace vellamesh::address {

struct local_address {
  std::string ip;
  // The JSON value found: an integer in the default file, text when the
  // operator wrote it in quotes.
  common::Value port;
};

// Reads "config.json" in the working directory afresh on every call.
// Throws common::Error when the file cannot be read (or is not a regular
// file of at most the small-file limit (1 MiB)), is not a JSON object, or lacks a
// text "ip" or a number or text "port"; the message names config.json by
// its absolute path. A leading UTF-8 byte-order mark is passed over.
local_address get_local_address();
// The same for the configuration file at `config_file` (a relative path is
// taken from the working directory); messages name it by its absolute path.
local_address get_local_address(const std::filesystem::path& config_file);

// The address in a configuration text, with get_local_address's checks;
// messages name the text `config_name`.
local_address parse_local_address(std::string_view config_text,
                                  std::string_view config_name = "config.json");

// The names of earlier releases, kept for programs written against them.
using LocalAddress [[deprecated("renamed local_address")]] = local_address;

}  // namespace vellamesh::address
