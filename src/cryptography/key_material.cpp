// Private key material in a key file, however a tool, an editor or a copy
// through the clipboard wrapped it. The file is read several ways: as raw
// bytes, as the hex digits it holds (anything else dropped, "0x" prefixes
// too; then again with each line left out in turn, for a line pasted into
// the middle of a key), as the decimal numbers it holds (a byte array
// printed by JSON or a language), as the runs of base64 it holds (joined
// across line wraps), and line by line for PEM armour. NULs fall away in
// each reading, so UTF-16 and UTF-32 text reads as its ASCII. Every
// decoded byte string is searched at every offset for the DER of a private
// key, or of the start of one that is cut short once some of its private
// part is there, and for the magic of OpenSSH's own format; junk before a
// key shifts it, so each reading is decoded at every alignment. What base64
// decodes to, when it is text, and what a gzip or zlib stream unpacks to
// are searched again the same ways, two levels deep.
//
// The search reads DER headers alone (OpenSSL's ASN1_get_object) and looks
// at no more than a few elements at each offset: OpenSSL's key decoders
// cost about a millisecond an attempt, and copying decoders would make
// nested input quadratic. The work is linear in the size of the file and
// in what its streams unpack to, which is bounded.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <zlib.h>

#include "vellamesh/common/bytes.h"
#include "vellamesh/common/hex.h"
#include "common/small_file.h"
#include "cryptography/key_material.h"

namespace vellamesh::key_material {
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

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The start of a key in OpenSSH's own format, which holds its private key
// whether it is encrypted or not.
constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};

// What a decoded byte string holds at any offset.
bool binary_holds(std::span<const std::uint8_t> bytes) {
  return der_anywhere(bytes) || as_text(bytes).find(kOpenSshMagic) != std::string_view::npos;
}

// ---- Hex ----

// Every hex digit of `text` in order, "0x" and "0X" prefixes dropped, and
// where each line of them ends.
struct hex_reading {
  common::SecretString digits;
  std::vector<std::size_t> line_ends;  // offsets into digits, of lines with any
};

hex_reading hex_digits(std::string_view text) {
  hex_reading reading;
  const auto line_ends = [&reading] {
    if (reading.digits.size() > (reading.line_ends.empty() ? 0 : reading.line_ends.back()))
      reading.line_ends.push_back(reading.digits.size());
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
    } else if (hex::digit_value(text[i]) >= 0) {
      reading.digits += text[i];
    } else if (text[i] == '\n' || text[i] == '\r') {
      line_ends();
    }
  }
  line_ends();
  return reading;
}

bool hex_pairs_hold(std::string_view digits) {
  for (std::size_t alignment = 0; alignment < 2; ++alignment) {
    common::SecretBytes bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = alignment; i + 1 < digits.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(hex::digit_value(digits[i]) * 16 +
                                                hex::digit_value(digits[i + 1])));
    if (binary_holds(bytes)) return true;
  }
  return false;
}

// How far a key split by a line left out can reach: before the line, the
// hex digits of a whole key of 16384 bits; after it, enough to reach 8
// bytes into the private part of such a key from a split in its public
// part (a split past that leaves the start of the key found as cut short).
constexpr std::size_t kKeyDigitsBefore = 20000;
constexpr std::size_t kKeyDigitsAfter = 4400;
// The lines left out in turn, at most, each costing the key's reach.
constexpr std::size_t kMostLinesLeftOut = 32;

struct line_span {
  std::size_t begin, end;
  std::size_t width() const { return end - begin; }
};

line_span line_of(const hex_reading& reading, std::size_t line) {
  return {line == 0 ? 0 : reading.line_ends[line - 1], reading.line_ends[line]};
}

// A line pasted into a key differs in width from the key's lines around it;
// the lines of a wrapped key, of one width, are not left out.
bool stands_out(const hex_reading& reading, std::size_t line) {
  const std::size_t width = line_of(reading, line).width();
  return width != line_of(reading, line - 1).width() || width != line_of(reading, line + 1).width();
}

// The digits around line `line` and without it: what a key split by that
// line reads as.
bool holds_without_line(const hex_reading& reading, std::size_t line) {
  const line_span left_out = line_of(reading, line);
  const std::size_t from = left_out.begin - std::min(left_out.begin, kKeyDigitsBefore);
  common::SecretString joined(reading.digits.substr(from, left_out.begin - from));
  joined += std::string_view(reading.digits).substr(left_out.end, kKeyDigitsAfter);
  return hex_pairs_hold(joined);
}

bool hex_holds(std::string_view text) {
  const hex_reading reading = hex_digits(text);
  if (hex_pairs_hold(reading.digits)) return true;
  std::size_t left_out = 0;
  for (std::size_t line = 1; line + 1 < reading.line_ends.size(); ++line) {
    if (!stands_out(reading, line)) continue;
    if (left_out++ == kMostLinesLeftOut) break;
    if (holds_without_line(reading, line)) return true;
  }
  return false;
}

// ---- Decimal bytes ----

// The runs of numbers from -128 to 255 in `text`, each number a byte (a
// negative one as Java prints a signed byte); any other number ends a run.
bool decimal_holds(std::string_view text) {
  common::SecretBytes run;
  const auto run_ends = [&run] {
    const bool holds = binary_holds(run);
    run.clear();
    return holds;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const bool negative = i > 0 && text[i - 1] == '-';
    int value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      value = std::min(value * 10 + (text[i] - '0'), 1000);
    if (negative ? value <= 128 : value <= 255)
      run.push_back(static_cast<std::uint8_t>(negative ? 256 - value : value));
    else if (run_ends()) return true;
  }
  return run_ends();
}

// ---- The readings, again on what they decode to ----

// The readings of one level: what base64 decodes to and what a stream
// unpacks to are read again one level down, two levels deep in all. The
// streams of one file unpack to no more between them than a key file may
// hold, so that the search costs at most about what two such files do.
constexpr int kLevels = 2;
constexpr std::size_t kMostUnpacked = small_file::kMaxBytes;

class search {
 public:
  search(int depth, std::size_t& unpacked_left) : depth_(depth), unpacked_left_(unpacked_left) {}

  bool holds(std::string_view bytes) const;
  // What a run of base64 decodes to; `again` when it is read again.
  bool decoded_holds(std::span<const std::uint8_t> bytes, bool again) const;

 private:
  bool compressed_holds(std::span<const std::uint8_t> bytes) const;
  // `ended`: the length of the stream when it came to its end, else 0.
  bool stream_holds(std::span<const std::uint8_t> stream, int window_bits,
                    std::size_t& ended) const;
  search below() const { return {depth_ - 1, unpacked_left_}; }

  int depth_;
  std::size_t& unpacked_left_;
};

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
bool base64_run_holds(std::string_view run, const search& level, bool again) {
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
    if (level.decoded_holds(bytes, again)) return true;
  }
  return false;
}

// The runs of base64 in `text`: line wraps, other white space, NULs and
// the escapes "\n", "\r" and "\t" of JSON and C strings continue a run;
// padding ends one, and so does any other character.
// A run of the URL-safe alphabet without its own two characters was read
// in the standard one already: it is not read again.
bool base64_holds(std::string_view text, base64_alphabet alphabet, const search& level) {
  common::SecretString run;
  bool url_safe_only = false;
  const auto run_ends = [&] {
    const bool again = alphabet == base64_alphabet::standard || url_safe_only;
    const bool holds = base64_run_holds(run, level, again);
    run.clear();
    url_safe_only = false;
    return holds;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (const char b = base64_character(c, alphabet)) {
      run += b;
      url_safe_only = url_safe_only || c == '-' || c == '_';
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

// ---- Compressed streams ----

class inflater {
 public:
  explicit inflater(int window_bits) { ready_ = inflateInit2(&stream_, window_bits) == Z_OK; }
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
  ~inflater() {
    if (ready_) inflateEnd(&stream_);
  }

  // What `packed` unpacks to, as far as it is well formed; nullopt when
  // that is more than `most` bytes. `ended` is the length of a stream that
  // came to its end, 0 for one that did not.
  std::optional<common::SecretBytes> unpack(std::span<const std::uint8_t> packed, std::size_t most,
                                            std::size_t& ended) {
    ended = 0;
    common::SecretBytes out;
    if (!ready_) return out;
    stream_.next_in = const_cast<Bytef*>(packed.data());
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(packed.size(), UINT32_MAX));
    for (int status = Z_OK; status == Z_OK;) {
      if (out.size() > most) return std::nullopt;
      const std::size_t had = out.size();
      out.resize(had + kChunk);
      stream_.next_out = out.data() + had;
      stream_.avail_out = kChunk;
      status = inflate(&stream_, Z_NO_FLUSH);
      out.resize(had + kChunk - stream_.avail_out);
      if (status == Z_STREAM_END) ended = packed.size() - stream_.avail_in;
    }
    if (out.size() > most) return std::nullopt;
    return out;
  }

 private:
  static constexpr uInt kChunk = 1 << 16;
  z_stream stream_{};
  bool ready_ = false;
};

constexpr int kGzipWindow = 15 + 16;
constexpr int kZlibWindow = 15;

// gzip's magic and method, or zlib's header of a 32 KiB window (what
// deflate writes unless told otherwise) without a preset dictionary.
std::optional<int> stream_at(const std::uint8_t* at, const std::uint8_t* end) {
  if (end - at >= 3 && at[0] == 0x1f && at[1] == 0x8b && at[2] == 8) return kGzipWindow;
  if (end - at >= 2 && at[0] == 0x78 && (at[0] << 8 | at[1]) % 31 == 0 && (at[1] & 0x20) == 0)
    return kZlibWindow;
  return std::nullopt;
}

// A stream that unpacks to more than is left of the bound is taken to hide
// a key: what is past the bound is never read.
bool search::stream_holds(std::span<const std::uint8_t> stream, int window_bits,
                          std::size_t& ended) const {
  inflater unpacking(window_bits);
  const auto unpacked = unpacking.unpack(stream, unpacked_left_, ended);
  if (!unpacked) return true;
  unpacked_left_ -= unpacked->size();
  return !unpacked->empty() &&
         below().holds({reinterpret_cast<const char*>(unpacked->data()), unpacked->size()});
}

bool search::compressed_holds(std::span<const std::uint8_t> bytes) const {
  const std::uint8_t* end = bytes.data() + bytes.size();
  // A stream's own bytes are packed data, not streams of their own: what
  // looks like a header inside it is passed over with it.
  for (const std::uint8_t* at = bytes.data(); at < end; ++at) {
    const auto window = stream_at(at, end);
    if (!window) continue;
    std::size_t ended = 0;
    if (stream_holds({at, end}, *window, ended)) return true;
    if (ended > 0) at += ended - 1;
  }
  return false;
}

// Text, as base64 of a key file decodes to: no control but white space and
// NULs (UTF-16).
bool is_text(std::span<const std::uint8_t> bytes) {
  return std::none_of(bytes.begin(), bytes.end(), [](std::uint8_t b) {
    return (b >= 0x01 && b <= 0x08) || (b >= 0x0e && b <= 0x1f) || b == 0x7f;
  });
}

bool search::decoded_holds(std::span<const std::uint8_t> bytes, bool again) const {
  if (binary_holds(bytes)) return true;
  if (!again || depth_ == 0) return false;
  return compressed_holds(bytes) || (is_text(bytes) && below().holds(as_text(bytes)));
}

bool search::holds(std::string_view bytes) const {
  return armour_holds(bytes) || binary_holds(as_bytes(bytes)) || hex_holds(bytes) ||
         decimal_holds(bytes) || base64_holds(bytes, base64_alphabet::standard, *this) ||
         base64_holds(bytes, base64_alphabet::url_safe, *this) ||
         (depth_ > 0 && compressed_holds(as_bytes(bytes)));
}

}  // namespace

bool holds_private_key_material(std::string_view bytes) {
  const error_mark mark;
  std::size_t unpacked_left = kMostUnpacked;
  return search(kLevels, unpacked_left).holds(bytes);
}

}  // namespace vellamesh::key_material
