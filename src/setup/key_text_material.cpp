// Private key material in a key file, however a tool, an editor or a copy
// through the clipboard wrapped it. The file is read four ways: as raw
// bytes, as the hex digits it holds (anything else dropped, "0x" prefixes
// too), as the runs of base64 it holds (joined across line wraps), and line
// by line for PEM armour. NULs fall away in each reading, so UTF-16 and
// UTF-32 text reads as its ASCII. Every decoded byte string is searched at
// every offset for the DER of a private key, or of the start of one that
// is cut short once some of its private part is there; junk before a key
// shifts it, so each reading is decoded at every alignment.
//
// The search reads DER headers alone (OpenSSL's ASN1_get_object) and looks
// at no more than a few elements at each offset: OpenSSL's key decoders
// cost about a millisecond an attempt, and copying decoders would make
// nested input quadratic. The work is linear in the size of the file.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "vellamesh/common/bytes.h"
#include "vellamesh/common/hex.h"
#include "setup/key_text.h"

namespace vellamesh::key_text {
namespace {

constexpr std::uint8_t kSequenceTag = 0x30;
// The most elements any private key structure has at its top level: the
// nine numbers and the other primes of a multi-prime RSAPrivateKey.
constexpr std::size_t kMostElements = 10;

// Errors that ASN1_get_object records for input that is not DER are
// dropped when the search ends, so that none is left to a later caller.
class error_mark {
 public:
  error_mark() { ERR_set_mark(); }
  error_mark(const error_mark&) = delete;
  error_mark& operator=(const error_mark&) = delete;
  ~error_mark() { ERR_pop_to_mark(); }
};

// The least of a private number that gives some of it away: as much as a
// console line of the registration shows of a key text.
constexpr std::size_t kTellingBytes = 8;

// One DER element, its content possibly cut short by the end of the input.
struct element {
  int tag = 0;
  int cls = 0;
  bool constructed = false;
  const std::uint8_t* content = nullptr;
  std::size_t length = 0;     // as its header declares
  std::size_t available = 0;  // how much of the content is there

  bool complete() const { return available == length; }
  const std::uint8_t* end() const { return content + available; }
  bool is(int universal_tag) const { return cls == V_ASN1_UNIVERSAL && tag == universal_tag; }
};

// The element of definite length whose header is at `at`; its content
// ends at `end` when it runs past. ASN1_get_object flags content that runs
// past with 0x80 but reads the header all the same, so a header that does
// not parse is one it did not read past.
std::optional<element> element_at(const std::uint8_t* at, const std::uint8_t* end) {
  const unsigned char* p = at;
  long length = 0;
  element e;
  const int flags = ASN1_get_object(&p, &length, &e.tag, &e.cls, end - at);
  if (p == at || (flags & 0x01) != 0 || length < 0) return std::nullopt;  // no header, or BER
  e.constructed = (flags & V_ASN1_CONSTRUCTED) != 0;
  e.content = p;
  e.length = static_cast<std::size_t>(length);
  e.available = std::min(e.length, static_cast<std::size_t>(end - p));
  return e;
}

// The first elements inside a constructed element, up to kMostElements:
// all of them, filling it exactly, or those up to where the input ends.
struct elements {
  std::array<element, kMostElements> at;
  std::size_t count = 0;
  bool cut = false;  // the input ends inside them
};

std::optional<elements> elements_of(const element& outer) {
  elements inner;
  inner.cut = !outer.complete();
  for (const std::uint8_t* p = outer.content; p != outer.end();) {
    if (inner.count == kMostElements) return inner.cut ? std::optional(inner) : std::nullopt;
    const auto e = element_at(p, outer.end());
    if (!e) return std::nullopt;
    inner.at[inner.count++] = *e;
    if (!e->complete()) {
      inner.cut = true;
      break;
    }
    p = e->end();
  }
  return inner;
}

bool is_small_integer(const element& e, int low, int high) {
  return e.is(V_ASN1_INTEGER) && !e.constructed && e.length == 1 && e.complete() &&
         e.content[0] >= low && e.content[0] <= high;
}

bool tells(const element& e, int universal_tag) {
  return e.is(universal_tag) && e.available >= kTellingBytes;
}

bool all_integers(const elements& e, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (!e.at[i].is(V_ASN1_INTEGER)) return false;
  return true;
}

// RSAPrivateKey (PKCS #1): a version and eight numbers, then the other
// primes of a multi-prime key.
bool is_rsa_private_key(const elements& e) {
  return (e.count == 9 || e.count == 10) && is_small_integer(e.at[0], 0, 1) &&
         all_integers(e, 1, 9) && (e.count == 9 || e.at[9].is(V_ASN1_SEQUENCE));
}

// OpenSSL's DSAPrivateKey: a version 0 and p, q, g, y and x.
bool is_dsa_private_key(const elements& e) {
  return e.count == 6 && is_small_integer(e.at[0], 0, 0) && all_integers(e, 1, 6);
}

// PrivateKeyInfo (PKCS #8) or OneAsymmetricKey: a version, the algorithm
// and the key, then attributes and a public key.
bool is_private_key_info(const elements& e) {
  return e.count >= 3 && e.count <= 5 && is_small_integer(e.at[0], 0, 1) &&
         e.at[1].is(V_ASN1_SEQUENCE) && e.at[2].is(V_ASN1_OCTET_STRING);
}

// ECPrivateKey (SEC 1): version 1 and the private number, then the curve
// and the public point, both tagged.
bool is_ec_private_key(const elements& e) {
  if (e.count < 2 || e.count > 4 || !is_small_integer(e.at[0], 1, 1) ||
      !e.at[1].is(V_ASN1_OCTET_STRING))
    return false;
  for (std::size_t i = 2; i < e.count; ++i)
    if (e.at[i].cls != V_ASN1_CONTEXT_SPECIFIC) return false;
  return true;
}

// EncryptedPrivateKeyInfo (PKCS #8): the algorithm, one that derives a key
// from a password, and the encrypted key.
bool is_encrypted_private_key_info(const elements& e) {
  if (e.count != 2 || !e.at[0].is(V_ASN1_SEQUENCE) || !e.at[1].is(V_ASN1_OCTET_STRING))
    return false;
  const auto algorithm = element_at(e.at[0].content, e.at[0].end());
  if (!algorithm || !algorithm->is(V_ASN1_OBJECT) || !algorithm->complete()) return false;
  const unsigned char* p = e.at[0].content;
  const long size = algorithm->end() - e.at[0].content;
  ASN1_OBJECT* raw = d2i_ASN1_OBJECT(nullptr, &p, size);
  const int nid = OBJ_obj2nid(raw);
  ASN1_OBJECT_free(raw);
  return nid != NID_undef && EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) == 1;
}

// Every form begins with a version or an algorithm: a test that costs
// nothing before the headers are read.
bool may_begin_private_key(const std::uint8_t* at, const std::uint8_t* end) {
  if (end - at < 3) return false;
  const std::ptrdiff_t header = at[1] < 0x80 ? 2 : 2 + (at[1] & 0x7f);
  return end - at > header && (at[header] == V_ASN1_INTEGER || at[header] == kSequenceTag);
}

bool is_whole_private_key(const elements& e) {
  return !e.cut && (is_rsa_private_key(e) || is_private_key_info(e) || is_ec_private_key(e) ||
                    is_dsa_private_key(e) || is_encrypted_private_key_info(e));
}

// The start of a private key, cut short where some of its private part is
// there already: the private exponent after the public numbers of an
// RSAPrivateKey, the number of an ECPrivateKey, the key of a
// PrivateKeyInfo. A key inside a PrivateKeyInfo is found at its own offset.
bool is_cut_private_key(const elements& e) {
  const auto& at = e.at;
  if (!e.cut || e.count < 2 || !is_small_integer(at[0], 0, 1)) return false;
  const bool rsa = e.count >= 4 && at[1].is(V_ASN1_INTEGER) && at[1].complete() &&
                   at[2].is(V_ASN1_INTEGER) && at[2].complete() && tells(at[3], V_ASN1_INTEGER);
  const bool ec = is_small_integer(at[0], 1, 1) && tells(at[1], V_ASN1_OCTET_STRING);
  const bool info = e.count >= 3 && at[1].is(V_ASN1_SEQUENCE) && at[1].complete() &&
                    tells(at[2], V_ASN1_OCTET_STRING);
  return rsa || ec || info;
}

bool is_private_key_at(const std::uint8_t* at, const std::uint8_t* end) {
  if (!may_begin_private_key(at, end)) return false;
  const auto outer = element_at(at, end);
  if (!outer || !outer->constructed || !outer->is(V_ASN1_SEQUENCE)) return false;
  const auto inner = elements_of(*outer);
  return inner && (is_whole_private_key(*inner) || is_cut_private_key(*inner));
}

bool der_anywhere(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* end = bytes.data() + bytes.size();
  for (const std::uint8_t* at = bytes.data(); at != end; ++at)
    if (*at == kSequenceTag && is_private_key_at(at, end)) return true;
  return false;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- Hex ----

// Every hex digit of `text` in order, "0x" and "0X" prefixes dropped.
common::SecretString hex_digits(std::string_view text) {
  common::SecretString digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
    } else if (hex::digit_value(text[i]) >= 0) {
      digits += text[i];
    }
  }
  return digits;
}

bool hex_holds(std::string_view text) {
  const common::SecretString digits = hex_digits(text);
  for (std::size_t alignment = 0; alignment < 2; ++alignment) {
    common::SecretBytes bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = alignment; i + 1 < digits.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(hex::digit_value(digits[i]) * 16 +
                                                hex::digit_value(digits[i + 1])));
    if (der_anywhere(bytes)) return true;
  }
  return false;
}

// ---- Base64 ----

enum class base64_alphabet { standard, url_safe };

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}

bool is_letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The character of the standard alphabet that `c` stands for, or 0.
char base64_character(char c, base64_alphabet alphabet) {
  if (is_letter_or_digit(c)) return c;
  if (alphabet == base64_alphabet::standard) return c == '+' || c == '/' ? c : 0;
  return c == '-' ? '+' : c == '_' ? '/' : 0;
}

// Whether one run of base64 characters, decoded from any of its four
// alignments, holds a private key.
bool base64_run_holds(std::string_view run) {
  for (std::size_t alignment = 0; alignment < 4 && alignment < run.size(); ++alignment) {
    common::SecretString group(run.substr(alignment));
    if (group.size() % 4 == 1) group.pop_back();
    while (group.size() % 4 != 0) group += '=';
    if (group.empty()) continue;
    common::SecretBytes bytes(group.size() / 4 * 3);
    const int size =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(group.data()),
                        static_cast<int>(group.size()));
    if (size <= 0) continue;
    bytes.resize(static_cast<std::size_t>(size));
    if (der_anywhere(bytes)) return true;
  }
  return false;
}

// The runs of base64 in `text`: line wraps, other white space, NULs and
// the escapes "\n", "\r" and "\t" of JSON and C strings continue a run;
// padding ends one, and so does any other character.
bool base64_holds(std::string_view text, base64_alphabet alphabet) {
  common::SecretString run;
  const auto run_ends = [&run] {
    const bool holds = base64_run_holds(run);
    run.clear();
    return holds;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (const char b = base64_character(c, alphabet)) {
      run += b;
    } else if (is_space(c)) {
      continue;
    } else if (c == '\\' && (next == 'n' || next == 'r' || next == 't' || next == '/')) {
      if (next == '/') run += '/';
      ++i;
    } else if (run_ends()) {
      return true;
    }
  }
  return run_ends();
}

// ---- Armour and dumps ----

// The letters of a line in capitals, everything else dropped: "-----begin
// rsa private key-----" and "----- BEGIN PRIVATE KEY -----" alike read
// "BEGINRSAPRIVATEKEY".
std::string letters_of(std::string_view line) {
  std::string letters;
  for (char c : line) {
    if (c >= 'a' && c <= 'z') letters += static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') letters += c;
  }
  return letters;
}

// PEM armour of any private key (encrypted ones, OpenSSH's and PuTTY's
// included), or the private exponent of a key printed as text.
bool marks_private_key(std::string_view line) {
  const std::string letters = letters_of(line);
  const std::size_t key = letters.find("PRIVATEKEY");
  if (key != std::string::npos) {
    const std::string_view before = std::string_view(letters).substr(0, key);
    if (before.find("BEGIN") != std::string_view::npos ||
        before.find("END") != std::string_view::npos)
      return true;
  }
  return letters.find("PRIVATEEXPONENT") != std::string::npos ||
         letters.find("PRIVATELINES") != std::string::npos;
}

bool armour_holds(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\n\r");
    if (marks_private_key(text.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool holds_private_key_material(std::string_view bytes) {
  const error_mark mark;
  return armour_holds(bytes) || der_anywhere(as_bytes(bytes)) || hex_holds(bytes) ||
         base64_holds(bytes, base64_alphabet::standard) ||
         base64_holds(bytes, base64_alphabet::url_safe);
}

}  // namespace vellamesh::key_text
