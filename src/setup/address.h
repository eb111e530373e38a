// The node's own address, as the operator wrote it in config.json.
#pragma once

#include <string>

#include "common/value.h"

namespace address {

struct LocalAddress {
  std::string ip;
  // The JSON value found: an integer in the default file, text when the
  // operator wrote it in quotes.
  common::Value port;
};

// Reads "config.json" in the working directory afresh on every call.
// Throws common::Error when the file cannot be read, is not a JSON object,
// or lacks a text "ip" or a number or text "port".
LocalAddress get_local_address();

}  // namespace address
