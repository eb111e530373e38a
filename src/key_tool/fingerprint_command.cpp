#include "key_tool/fingerprint_command.h"

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/fingerprint.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "common/small_file.h"
#include "common/paths.h"
#include "setup/key_text.h"

namespace vellamesh::key_tool::fingerprint_command {
namespace {

std::optional<rsa_helper::key> parsed(rsa_helper::key (*parse)(std::string_view),
                                      std::string_view text) {
  try {
    return parse(text);
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string of_key_file(const std::filesystem::path& file) {
  const common::SecretString text =
      small_file::read_secret(file, "cannot read " + paths::shown(file));
  const std::string_view key = key_text::without_final_line_ends({text.data(), text.size()});
  auto found = parsed(rsa_helper::parse_public_key_hex, key);
  if (!found) found = parsed(rsa_helper::parse_private_key_hex, key);
  if (!found)
    throw common::Error(
        paths::shown(file) +
            " holds neither the key hex of an RSA public key "
            "(a public_key file) nor that of an RSA private key (a secret_key file)",
        common::ErrorCode::bad_key);
  return fingerprint::of_key_hex(rsa_helper::public_key_hex(*found));
}

}  // namespace vellamesh::key_tool::fingerprint_command
