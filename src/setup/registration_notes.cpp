#include "setup/registration_notes.h"

#include <algorithm>
#include <cctype>
#include <variant>

#include "vellamesh/common/error.h"
#include "vellamesh/common/note.h"
#include "vellamesh/cryptography/fingerprint.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "vellamesh/setup/address.h"
#include "vellamesh/store/database_connection.h"

namespace vellamesh::registration_notes {
namespace {

constexpr int kHighestPort = 65535;

std::string_view without_final_line_feeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// Whether `parse` takes `text` for a key.
bool parses(rsa_helper::key (*parse)(std::string_view), std::string_view text) {
  try {
    parse(text);
    return true;
  } catch (const common::Error&) {
    return false;
  }
}

bool is_public_key_hex(std::string_view text) {
  return parses(rsa_helper::parse_public_key_hex, text);
}

bool has_capitals(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

// Decimal digits without a sign or leading zeros, naming 1 to 65535: the
// spelling under which a port matches the same port written elsewhere.
bool is_port_number(std::string_view port) {
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoi(std::string(port)) <= kHighestPort;
}

// The own port as the node registry compares it with a stored port text.
std::optional<std::string> port_text(const common::Value& port) {
  if (const auto* number = std::get_if<std::int64_t>(&port)) return std::to_string(*number);
  if (const auto* text = std::get_if<std::string>(&port)) return *text;
  return std::nullopt;  // a fractional number never equals a port text
}

std::vector<std::string> key_warnings(std::string_view key_file, std::string_view key_text) {
  std::vector<std::string> found;
  const std::string file = note::quoted(key_file);
  const std::string_view key = without_final_line_feeds(key_text);
  if (key.size() != key_text.size())
    found.push_back(file +
                    " ends in a line feed, which is kept as part of the key: it will "
                    "not match the same key registered without one");
  if (is_public_key_hex(key)) {
    if (has_capitals(key))
      found.push_back(file +
                      " spells the key in capitals; nodes spell key hex in lowercase, "
                      "so it will not match the key as its node spells it");
  } else {
    found.push_back(file +
                    " does not hold the key hex of an RSA public key (the text of a "
                    "node's public_key file); it is taken as it stands");
  }
  return found;
}

std::optional<std::string> own_address_warning(std::string_view ip, std::string_view port) {
  try {
    const auto self = address::get_local_address();
    if (self.ip != ip || port_text(self.port) != port) return std::nullopt;
    return "IP " + note::printable(ip) + " and port " + note::printable(port) +
           " are this node's own address in config.json; a node at that address is never "
           "chosen as another node";
  } catch (const common::Error& e) {
    return "cannot compare the address with this node's own: " + note::printable(e.what());
  }
}

}  // namespace

std::optional<std::string> peer_fingerprint(std::string_view key_text) {
  const std::string_view key = without_final_line_feeds(key_text);
  if (!is_public_key_hex(key)) return std::nullopt;
  return fingerprint::of_key_hex(key);
}

std::vector<std::string> warnings(std::string_view key_file, std::string_view key_text,
                                  std::string_view ip, std::string_view port) {
  std::vector<std::string> found = key_warnings(key_file, key_text);
  if (!is_port_number(port))
    found.push_back("port " + note::quoted(port) +
                    " is not a number from 1 to 65535; it is "
                    "taken as it stands");
  if (auto own = own_address_warning(ip, port)) found.push_back(std::move(*own));
  return found;
}

std::string private_key_refusal(std::string_view key_file) {
  return note::quoted(key_file) +
         " holds a private key, which must never leave its node: "
         "register the peer's public_key file instead; nothing was stored";
}

std::optional<std::string> own_key_warning(std::string_view key_file, std::string_view key_text,
                                           std::string_view own_pub_hex) {
  const std::string_view key = without_final_line_feeds(key_text);
  if (own_pub_hex.empty() || key.size() != own_pub_hex.size()) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != own_pub_hex[i]) return std::nullopt;
  return note::quoted(key_file) +
         " holds this node's own public key, not a peer's; it is "
         "stored as asked, but a node never reaches itself through it";
}

void report_outcome(bool existed, std::string_view key_text, std::string_view ip,
                    std::string_view port) {
  const std::string database =
      note::printable(database_connection::get_database_file_path().string());
  if (existed) {
    note::warn("a node with the same IP, port and key is registered already in " + database +
               "; nothing was stored");
    return;
  }
  const auto peer = peer_fingerprint(key_text);
  note::print(
      "registered the node at IP " + note::printable(ip) + " port " + note::printable(port) +
      (peer ? ", public key " + *peer : ", its key text not a public key") + ", in " + database);
}

}  // namespace vellamesh::registration_notes
