#include "support/operator_notes.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

namespace vellamesh::test_support {
namespace {

std::vector<unsigned char> bytes_of_hex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string base64_unpadded(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      out += kAlphabet[(bits >> pending) & 0x3f];
    }
  }
  if (pending > 0) out += kAlphabet[(bits << (6 - pending)) & 0x3f];
  return out;
}

}  // namespace

std::string expected_fingerprint(const std::string& key_hex) {
  const auto der = bytes_of_hex(key_hex);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), der.data(), der.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1)
    throw std::runtime_error("SHA-256 failed");
  return "SHA256:" + base64_unpadded(digest.data(), size);
}

std::string location_line(const std::filesystem::path& database, const std::string& pub_hex,
                          const std::string& key_files_clause) {
  return "vellamesh: node database " + std::filesystem::weakly_canonical(database).string() +
         ", public key " + expected_fingerprint(pub_hex) + key_files_clause + "\n";
}

std::string no_key_files_clause(const std::filesystem::path& work_dir) {
  return "; no key files in " + std::filesystem::canonical(work_dir).string() +
         " (the key pair is in the database)";
}

}  // namespace vellamesh::test_support
