// OpenSSL's error queue turned into this system's errors.
#pragma once

#include <string>

#include <openssl/err.h>

#include "vellamesh/common/error.h"

namespace vellamesh::openssl_error {

// The oldest queued OpenSSL error as ": text", or nothing when none is
// queued; empties the queue so that a later failure does not report it.
inline std::string reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(": ") + text;
}

// Throws common::Error for `what`, with OpenSSL's reason appended.
[[noreturn]] inline void fail(const std::string& what) { throw common::Error(what + reason()); }

}  // namespace vellamesh::openssl_error
