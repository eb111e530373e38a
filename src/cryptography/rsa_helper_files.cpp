// Single keys as DER files.
#include <string>
#include <string_view>

#include "vellamesh/common/console.h"
#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "common/durable_file.h"
#include "common/small_file.h"
#include "cryptography/rsa_helper_internal.h"

namespace vellamesh::rsa_helper {

bool save_key(const std::filesystem::path& filename, const rsa_helper::key& key) {
  const common::SecretBytes der = key_der(key);
  const std::string_view contents(reinterpret_cast<const char*>(der.data()), der.size());
  try {
    durable_file::write(filename, contents,
                        key.is_private ? durable_file::kOwnerOnly : durable_file::kShared);
  } catch (const std::exception& e) {
    console::print("Exception raised at save key file", e.what());
    return false;
  }
  return true;
}

std::optional<key> load_key(const std::filesystem::path& filename) {
  common::SecretString der;
  try {
    der = small_file::read_secret(filename, "cannot read " + filename.string());
  } catch (const common::Error& e) {
    console::print("Exception raised at load key file", e.what());
    return std::nullopt;
  }
  try {
    return parse_key_der(as_bytes(der));
  } catch (const common::Error& e) {
    throw common::Error(
        "key file " + note::printable(filename.string()) + " holds no key: " + e.what(),
        common::ErrorCode::bad_key);
  }
}

}  // namespace vellamesh::rsa_helper
