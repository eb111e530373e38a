#include "vellamesh/cryptography/rsa_helper.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "vellamesh/common/console.h"
#include "vellamesh/common/durable_file.h"
#include "vellamesh/common/error.h"
#include "vellamesh/cryptography/openssl_error.h"
#include "vellamesh/common/hex.h"
#include "vellamesh/common/unique_fd.h"

namespace vellamesh::rsa_helper {
namespace {

constexpr std::size_t kShaTextSize = 64;
// RSAES-OAEP with SHA-1 leaves k - 2 * 20 - 2 bytes for the message.
constexpr std::size_t kOaepOverhead = 42;

struct PKeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct BignumDeleter {
  void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
struct DecoderCtxDeleter {
  void operator()(OSSL_DECODER_CTX* ctx) const noexcept { OSSL_DECODER_CTX_free(ctx); }
};
struct EncoderCtxDeleter {
  void operator()(OSSL_ENCODER_CTX* ctx) const noexcept { OSSL_ENCODER_CTX_free(ctx); }
};
struct ParamsDeleter {
  void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};
struct MdDeleter {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
// Buffers that OpenSSL allocates for encoded keys; wiped, as they may hold
// a private key.
struct OpensslBufferDeleter {
  std::size_t size = 0;
  void operator()(unsigned char* p) const noexcept { OPENSSL_clear_free(p, size); }
};
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxDeleter>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxDeleter>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, ParamsDeleter>;
using MdPtr = std::unique_ptr<EVP_MD, MdDeleter>;
using OpensslBufferPtr = std::unique_ptr<unsigned char, OpensslBufferDeleter>;

using openssl_error::fail;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OpenSSL rejects null input pointers even for empty input.
const std::uint8_t* data_or_empty(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

void require_key(const Key& key, const char* operation) {
  if (!key.pkey) throw common::Error(std::string(operation) + " was given an empty key object");
}

void require_private(const Key& key, const char* operation) {
  require_key(key, operation);
  if (!key.is_private)
    throw common::Error(std::string(operation) + " needs a private key, got a public key");
}

std::size_t modulus_bytes(const Key& key) {
  const int size = EVP_PKEY_get_size(key.pkey.get());
  if (size <= 0) fail("cannot read the RSA modulus length");
  return static_cast<std::size_t>(size);
}

PKeyCtxPtr context_for(const Key& key) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr));
  if (!ctx) fail("cannot create an RSA operation context");
  return ctx;
}

// ---- DER ----

constexpr std::uint8_t kDerInteger = 0x02;
constexpr std::uint8_t kDerSequence = 0x30;

// A DER element's one-byte tag, header length and total length.
struct DerElement {
  std::uint8_t tag = 0;
  std::size_t header = 0;
  std::size_t total = 0;
};

// The element that starts `der`; a total of 0 when the bytes do not start
// with a complete one.
DerElement der_element(std::span<const std::uint8_t> der) {
  if (der.size() < 2) return {};
  std::size_t header = 2;
  std::size_t length = der[1];
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || der.size() < header + count) return {};
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | der[header + i];
    header += count;
  }
  if (length > der.size() - header) return {};
  return {der[0], header, header + length};
}

// Checks that `der` is exactly one DER SEQUENCE, so that bytes glued after
// a key are refused rather than ignored, and returns its contents.
std::span<const std::uint8_t> single_sequence(std::span<const std::uint8_t> der,
                                              const std::string& what) {
  const DerElement outer = der_element(der);
  if (outer.total == 0 || outer.tag != kDerSequence)
    throw common::Error("cannot parse " + what + ": not a complete DER sequence");
  if (outer.total != der.size())
    throw common::Error("cannot parse " + what + ": " + std::to_string(der.size() - outer.total) +
                        " trailing bytes after the key");
  return der.subspan(outer.header);
}

// OpenSSL's decoders take neighbouring forms for the ones asked for (a
// PKCS #8 PrivateKeyInfo for an RSAPrivateKey, a PKCS #1 RSAPublicKey for a
// SubjectPublicKeyInfo), so the form is told apart here by its first
// fields: RSAPrivateKey starts with two INTEGERs (version, modulus), while
// PrivateKeyInfo has an AlgorithmIdentifier SEQUENCE second; a
// SubjectPublicKeyInfo starts with its AlgorithmIdentifier SEQUENCE, while
// RSAPublicKey starts with the modulus INTEGER.
bool looks_like_rsa_private_key(std::span<const std::uint8_t> contents) {
  const DerElement version = der_element(contents);
  if (version.total == 0 || version.tag != kDerInteger) return false;
  const DerElement modulus = der_element(contents.subspan(version.total));
  return modulus.total != 0 && modulus.tag == kDerInteger;
}

bool looks_like_subject_public_key_info(std::span<const std::uint8_t> contents) {
  const DerElement algorithm = der_element(contents);
  return algorithm.total != 0 && algorithm.tag == kDerSequence;
}

bool has_private_exponent(const EVP_PKEY* pkey) {
  BIGNUM* raw = nullptr;
  const bool found = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &raw) == 1;
  BignumPtr d(raw);
  ERR_clear_error();
  return found && d != nullptr;
}

// Decodes one RSA key of the given DER structure; null when the bytes are
// not such a key.
PKeyPtr decode_rsa(std::span<const std::uint8_t> der, const char* structure, int selection) {
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, "RSA", selection, nullptr, nullptr));
  if (!ctx) fail("cannot create a key decoder");
  const unsigned char* data = der.data();
  std::size_t left = der.size();
  const bool ok = OSSL_DECODER_from_data(ctx.get(), &data, &left) == 1;
  PKeyPtr pkey(raw);
  if (!ok || !pkey || left != 0 || !EVP_PKEY_is_a(pkey.get(), "RSA")) return nullptr;
  ERR_clear_error();
  return pkey;
}

// ---- The node's own key form, read directly ----
//
// Every private key this system writes is a two-prime RSAPrivateKey in
// minimal DER. Such bytes are read here and the key is built from its
// numbers, which costs a few microseconds; OpenSSL's generic decoder costs
// a hundred or more on each call, and a placement parses the node's key
// every time. Anything else (other versions, non-minimal encodings,
// negative or zero numbers) goes to the generic decoder as before.

// The contents of the INTEGER that starts `rest`, when its length and
// contents are encoded minimally; `rest` then moves past it.
std::optional<std::span<const std::uint8_t>> minimal_integer(std::span<const std::uint8_t>& rest) {
  if (rest.size() < 2 || rest[0] != kDerInteger) return std::nullopt;
  std::size_t header = 2;
  std::size_t length = rest[1];
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || rest.size() < 2 + count || rest[2] == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | rest[2 + i];
    if (length < 0x80) return std::nullopt;
    header += count;
  }
  if (length == 0 || length > rest.size() - header) return std::nullopt;
  const auto contents = rest.subspan(header, length);
  if (length > 1 && contents[0] == 0 && contents[1] < 0x80) return std::nullopt;
  if (length > 1 && contents[0] == 0xff && contents[1] >= 0x80) return std::nullopt;
  rest = rest.subspan(header + length);
  return contents;
}

// A positive INTEGER as a number; null when it is not one, encoded minimally.
BignumPtr positive_integer(std::span<const std::uint8_t>& rest) {
  const auto contents = minimal_integer(rest);
  if (!contents || (*contents)[0] >= 0x80 || (contents->size() == 1 && (*contents)[0] == 0))
    return nullptr;
  BignumPtr n(BN_bin2bn(contents->data(), static_cast<int>(contents->size()), nullptr));
  if (!n) fail("cannot read an RSA key number");
  return n;
}

struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const noexcept { OSSL_PARAM_BLD_free(bld); }
};

// The key of a two-prime RSAPrivateKey (version 0) in minimal DER, built
// from its numbers; null for any other contents.
PKeyPtr read_two_prime_key(std::span<const std::uint8_t> contents) {
  const auto version = minimal_integer(contents);
  if (!version || version->size() != 1 || (*version)[0] != 0) return nullptr;
  static constexpr const char* kNames[] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  BignumPtr numbers[std::size(kNames)];
  for (auto& n : numbers)
    if (!(n = positive_integer(contents))) return nullptr;
  if (!contents.empty()) return nullptr;

  const std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld) fail("cannot build RSA key parameters");
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (OSSL_PARAM_BLD_push_BN(bld.get(), kNames[i], numbers[i].get()) != 1)
      fail("cannot build RSA key parameters");
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    fail("cannot build RSA private key");
  // The parameter array holds copies of the private numbers.
  for (OSSL_PARAM* p = params.get(); p->key != nullptr; ++p) OPENSSL_cleanse(p->data, p->data_size);
  return PKeyPtr(raw);
}

// An RSAPrivateKey; also rejects a bare RSAPublicKey, which the same
// decoder would otherwise take as a public key.
PKeyPtr decode_private(std::span<const std::uint8_t> der) {
  const auto contents = single_sequence(der, "RSA private key");
  if (!looks_like_rsa_private_key(contents)) return nullptr;
  if (PKeyPtr pkey = read_two_prime_key(contents)) return pkey;
  PKeyPtr pkey = decode_rsa(der, "type-specific", EVP_PKEY_KEYPAIR);
  if (pkey && !has_private_exponent(pkey.get())) return nullptr;
  return pkey;
}

PKeyPtr decode_public(std::span<const std::uint8_t> der) {
  if (!looks_like_subject_public_key_info(single_sequence(der, "RSA public key"))) return nullptr;
  return decode_rsa(der, "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY);
}

struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};

// The named number of a key, or null when the key has none.
BignumPtr key_number(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return BignumPtr(raw);
}

// Whether a two-prime key's numbers belong together: n = p q, e odd and
// above 1, e d = 1 modulo p - 1 and modulo q - 1 (so modulo their lcm),
// dp = d mod (p - 1), dq = d mod (q - 1) and q qinv = 1 modulo p. No
// result means the key is not a two-prime key with all its CRT
// numbers, which this check does not cover.
std::optional<bool> two_prime_numbers_fit(const EVP_PKEY* pkey) {
  BignumPtr n = key_number(pkey, OSSL_PKEY_PARAM_RSA_N), e = key_number(pkey, OSSL_PKEY_PARAM_RSA_E),
            d = key_number(pkey, OSSL_PKEY_PARAM_RSA_D),
            p = key_number(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1),
            q = key_number(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2),
            dp = key_number(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1),
            dq = key_number(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2),
            qinv = key_number(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv ||
      key_number(pkey, OSSL_PKEY_PARAM_RSA_FACTOR3))
    return std::nullopt;
  const std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  BignumPtr t(BN_new()), p1(BN_new()), q1(BN_new()), ed(BN_new());
  if (!ctx || !t || !p1 || !q1 || !ed) fail("cannot check RSA key numbers");
  if (BN_is_one(e.get()) || !BN_is_odd(e.get()) || BN_cmp(p.get(), BN_value_one()) <= 0 ||
      BN_cmp(q.get(), BN_value_one()) <= 0)
    return false;
  auto holds = [](int rc) {
    if (rc != 1) fail("cannot check RSA key numbers");
    return true;
  };
  holds(BN_mul(t.get(), p.get(), q.get(), ctx.get()));
  if (BN_cmp(t.get(), n.get()) != 0) return false;
  holds(BN_sub(p1.get(), p.get(), BN_value_one()));
  holds(BN_sub(q1.get(), q.get(), BN_value_one()));
  holds(BN_mul(ed.get(), e.get(), d.get(), ctx.get()));
  holds(BN_mod(t.get(), ed.get(), p1.get(), ctx.get()));
  if (!BN_is_one(t.get())) return false;
  holds(BN_mod(t.get(), ed.get(), q1.get(), ctx.get()));
  if (!BN_is_one(t.get())) return false;
  holds(BN_mod(t.get(), d.get(), p1.get(), ctx.get()));
  if (BN_cmp(t.get(), dp.get()) != 0) return false;
  holds(BN_mod(t.get(), d.get(), q1.get(), ctx.get()));
  if (BN_cmp(t.get(), dq.get()) != 0) return false;
  holds(BN_mod_mul(t.get(), q.get(), qinv.get(), p.get(), ctx.get()));
  return BN_is_one(t.get()) == 1;
}

// A well-formed RSAPrivateKey whose numbers do not belong together (a
// damaged digit, say) would sign and decrypt wrongly. Two-prime keys, the
// only kind this system makes, are checked by the relations above, which
// cost microseconds; OpenSSL's pairwise check also tests p and q for
// primality, about 180 ms for a 4096-bit key, and a placement parses the
// node's key on every call. Other keys get OpenSSL's check.
void require_consistent(const PKeyPtr& pkey, const std::string& what) {
  if (const auto fit = two_prime_numbers_fit(pkey.get())) {
    if (*fit) return;
    throw common::Error("cannot parse " + what + ": its numbers do not form an RSA key pair");
  }
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!ctx) fail("cannot create an RSA check context");
  if (EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    ERR_clear_error();
    throw common::Error("cannot parse " + what + ": its numbers do not form an RSA key pair");
  }
}

Key parse_private_der(std::span<const std::uint8_t> der) {
  PKeyPtr pkey = decode_private(der);
  if (!pkey) fail("cannot parse RSA private key: not a PKCS #1 RSAPrivateKey");
  require_consistent(pkey, "RSA private key");
  return Key{std::move(pkey), true};
}

Key parse_public_der(std::span<const std::uint8_t> der) {
  PKeyPtr pkey = decode_public(der);
  if (!pkey) fail("cannot parse RSA public key: not an RSA SubjectPublicKeyInfo");
  return Key{std::move(pkey), false};
}

common::SecretBytes encode_private(const Key& key) {
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key.pkey.get(), EVP_PKEY_KEYPAIR, "DER",
                                                  "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0)
    fail("cannot create an RSAPrivateKey encoder");
  unsigned char* raw = nullptr;
  std::size_t size = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &raw, &size) != 1) fail("cannot encode RSA private key");
  OpensslBufferPtr buffer(raw, OpensslBufferDeleter{size});
  return common::SecretBytes(raw, raw + size);
}

common::SecretBytes encode_public(const Key& key) {
  unsigned char* raw = nullptr;
  const int size = i2d_PUBKEY(key.pkey.get(), &raw);
  if (size <= 0) fail("cannot encode RSA public key");
  OpensslBufferPtr buffer(raw, OpensslBufferDeleter{static_cast<std::size_t>(size)});
  return common::SecretBytes(raw, raw + size);
}

// OpenSSL's decoder also takes a SubjectPublicKeyInfo whose algorithm
// parameters are not the NULL of rsaEncryption, and encodes the key back in
// the proper form; such bytes are refused, so that a key has one key hex.
void require_own_encoding(const Key& key, std::span<const std::uint8_t> der) {
  const common::SecretBytes again = encode_public(key);
  if (!std::equal(again.begin(), again.end(), der.begin(), der.end()))
    throw common::Error("cannot parse RSA public key: not in the DER form of an RSA SubjectPublicKeyInfo");
}

// ---- Files ----

// Reads the whole file; returns false with `reason` set on failure.
bool read_file(const std::filesystem::path& filename, common::SecretBytes& out,
               std::string& reason) {
  common::UniqueFd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    reason = "cannot open " + filename.string() + ": " + common::errno_text(errno);
    return false;
  }
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = "cannot read " + filename.string() + ": " + common::errno_text(errno);
      OPENSSL_cleanse(chunk, sizeof chunk);
      return false;
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  return true;
}

// ---- Digests ----

const EVP_MD* sha256() {
  static const MdPtr md(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
  if (!md) fail("cannot fetch SHA-256");
  return md.get();
}

// The hash text as a big-endian number, left-padded to the modulus length,
// as the raw RSA operations take it.
common::Bytes padded_hash_number(std::span<const std::uint8_t> message, std::size_t k) {
  if (k <= kShaTextSize) throw common::Error("RSA key too small to sign a hash text");
  const std::string hash = _sha(message);
  common::Bytes block(k, 0);
  std::copy(hash.begin(), hash.end(), block.end() - static_cast<std::ptrdiff_t>(kShaTextSize));
  return block;
}

// The hexadecimal digits of a digest, after an optional "0x" prefix and
// without leading zeros. Throws when the digest is not hexadecimal text.
std::span<const std::uint8_t> digest_digits(std::span<const std::uint8_t> digest) {
  const bool prefixed =
      digest.size() >= 2 && digest[0] == '0' && (digest[1] == 'x' || digest[1] == 'X');
  const std::size_t prefix = prefixed ? 2 : 0;
  for (std::size_t i = prefix; i < digest.size(); ++i)
    if (hex::digit_value(static_cast<char>(digest[i])) < 0)
      throw common::Error("digest is not hexadecimal text: bad character at offset " +
                          std::to_string(i));
  digest = digest.subspan(prefix);
  if (digest.empty()) throw common::Error("digest is not hexadecimal text: no digits");
  std::size_t zeros = 0;
  while (zeros < digest.size() && digest[zeros] == '0') ++zeros;
  return digest.subspan(zeros);
}

// Writes the number spelled by `digits` big-endian into the whole of `out`.
void digits_to_block(std::span<const std::uint8_t> digits, common::Bytes& out) {
  std::size_t pos = out.size();
  for (std::size_t i = digits.size(); i > 0; i -= std::min<std::size_t>(i, 2)) {
    const int lo = hex::digit_value(static_cast<char>(digits[i - 1]));
    const int hi = i >= 2 ? hex::digit_value(static_cast<char>(digits[i - 2])) : 0;
    out[--pos] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
}

common::Bytes digest_text(std::span<const std::uint8_t> signature) {
  std::string digits = hex::encode(signature);
  const std::size_t first = digits.find_first_not_of('0');
  digits.erase(0, first == std::string::npos ? digits.size() - 1 : first);
  return common::to_bytes("0x" + digits);
}

}  // namespace

// ---- Keys ----

bool operator==(const Key& a, const Key& b) {
  if (a.is_private != b.is_private) return false;
  if (!a.pkey || !b.pkey) return !a.pkey && !b.pkey;
  return key_der(a) == key_der(b);
}

Key public_half(const Key& key) {
  require_key(key, "public_half");
  OSSL_PARAM* raw_params = nullptr;
  if (EVP_PKEY_todata(key.pkey.get(), EVP_PKEY_PUBLIC_KEY, &raw_params) != 1)
    fail("cannot export RSA public key");
  ParamsPtr params(raw_params);
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    fail("cannot build RSA public key");
  return Key{PKeyPtr(raw), false};
}

common::SecretBytes key_der(const Key& key) {
  require_key(key, "key_der");
  return key.is_private ? encode_private(key) : encode_public(key);
}

common::SecretString private_key_hex(const Key& key) {
  require_private(key, "private_key_hex");
  return hex::encode<common::SecretString>(encode_private(key));
}

std::string public_key_hex(const Key& key) {
  require_key(key, "public_key_hex");
  return hex::encode(encode_public(key));
}

Key parse_private_key_hex(std::string_view key_hex) {
  return parse_private_der(hex::decode_secret(key_hex, "private key hex"));
}

Key parse_public_key_hex(std::string_view key_hex) {
  const common::Bytes der = hex::decode(key_hex, "public key hex");
  Key key = parse_public_der(der);
  require_own_encoding(key, der);
  return key;
}

Key parse_key_der(std::span<const std::uint8_t> der) {
  single_sequence(der, "RSA key");
  if (PKeyPtr pkey = decode_private(der)) {
    require_consistent(pkey, "RSA key");
    return Key{std::move(pkey), true};
  }
  ERR_clear_error();
  if (PKeyPtr pkey = decode_public(der)) {
    Key key{std::move(pkey), false};
    require_own_encoding(key, der);
    return key;
  }
  fail("cannot parse RSA key: neither a PKCS #1 RSAPrivateKey nor an RSA SubjectPublicKeyInfo");
}

bool save_key(const std::filesystem::path& filename, const Key& key) {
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

std::optional<Key> load_key(const std::filesystem::path& filename) {
  common::SecretBytes der;
  std::string reason;
  if (!read_file(filename, der, reason)) {
    console::print("Exception raised at load key file", reason);
    return std::nullopt;
  }
  try {
    return parse_key_der(der);
  } catch (const common::Error& e) {
    throw common::Error("key file " + filename.string() + " holds no key: " + e.what());
  }
}

// ---- Digests and address signatures ----

std::string _sha(std::span<const std::uint8_t> message) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data_or_empty(message), message.size(), hash, &size, sha256(), nullptr) != 1)
    fail("SHA-256 failed");
  return hex::encode(std::span<const unsigned char>(hash, size));
}

std::string _sha(std::string_view message) { return _sha(as_bytes(message)); }

common::Bytes create_digest(std::span<const std::uint8_t> message, const Key& rsa_prv_key) {
  require_private(rsa_prv_key, "create_digest");
  const std::size_t k = modulus_bytes(rsa_prv_key);
  const common::Bytes m = padded_hash_number(message, k);
  // The private operation runs inside OpenSSL, with its blinding and
  // constant-time exponentiation; no padding is added to m.
  PKeyCtxPtr ctx = context_for(rsa_prv_key);
  if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
    fail("cannot set up raw RSA signing");
  common::Bytes signature(k);
  std::size_t size = signature.size();
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, m.data(), m.size()) != 1)
    fail("raw RSA signing failed");
  signature.resize(size);
  return digest_text(signature);
}

common::Bytes create_digest(std::string_view message, const Key& rsa_prv_key) {
  console::print(
      "Warning: create_digest was called with non-bytes variable: auto encodes it to bytes");
  return create_digest(as_bytes(message), rsa_prv_key);
}

bool verify_digest(std::span<const std::uint8_t> message, const Key& rsa_pub_key,
                   std::span<const std::uint8_t> digest) {
  require_key(rsa_pub_key, "verify_digest");
  const std::span<const std::uint8_t> digits = digest_digits(digest);
  const std::size_t k = modulus_bytes(rsa_pub_key);
  // More digits than the modulus has is a number at or above it.
  if (digits.size() > 2 * k) return false;
  const common::Bytes m = padded_hash_number(message, k);
  common::Bytes s(k, 0);
  digits_to_block(digits, s);

  PKeyCtxPtr ctx = context_for(rsa_pub_key);
  if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
    fail("cannot set up raw RSA verification");
  common::Bytes recovered(k);
  std::size_t size = recovered.size();
  if (EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &size, s.data(), s.size()) != 1) {
    // A number not below the modulus is no signature of anything.
    if (ERR_GET_REASON(ERR_peek_error()) == RSA_R_DATA_TOO_LARGE_FOR_MODULUS) {
      ERR_clear_error();
      return false;
    }
    fail("raw RSA verification failed");
  }
  return size == k && std::equal(recovered.begin(), recovered.end(), m.begin());
}

bool verify_digest(std::string_view message, const Key& rsa_pub_key,
                   std::span<const std::uint8_t> digest) {
  return verify_digest(as_bytes(message), rsa_pub_key, digest);
}

common::Bytes _make_address_string(std::string_view ip, std::string_view port,
                                   std::string_view pub_key) {
  std::string text;
  text.reserve(ip.size() + port.size() + pub_key.size() + 6);
  text.append(ip).append("_").append(port).append("_").append(pub_key).append("_end");
  return common::to_bytes(text);
}

common::Bytes create_address_digest(const Key& rsa_prv_key, std::string_view ip,
                                    std::string_view port, std::string_view pub_key) {
  return create_digest(std::span<const std::uint8_t>(_make_address_string(ip, port, pub_key)),
                       rsa_prv_key);
}

bool verify_address_digest(std::span<const std::uint8_t> bmessage,
                           std::span<const std::uint8_t> digest, const Key& pub_key) {
  return verify_digest(bmessage, pub_key, digest);
}

common::Bytes pub_encrypt(const Key& pubkey, std::span<const std::uint8_t> message) {
  require_key(pubkey, "pub_encrypt");
  const std::size_t k = modulus_bytes(pubkey);
  const std::size_t limit = k > kOaepOverhead ? k - kOaepOverhead : 0;
  if (message.size() > limit)
    throw common::Error("RSA-OAEP message of " + std::to_string(message.size()) +
                        " bytes is longer than the " + std::to_string(limit) +
                        " bytes this key takes");
  PKeyCtxPtr ctx = context_for(pubkey);
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1)
    fail("cannot set up RSA-OAEP encryption");
  common::Bytes out(k);
  std::size_t size = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, data_or_empty(message), message.size()) != 1)
    fail("RSA-OAEP encryption failed");
  out.resize(size);
  return out;
}

common::SecretBytes prv_decrypt(const Key& prvkey, std::span<const std::uint8_t> message) {
  require_private(prvkey, "prv_decrypt");
  PKeyCtxPtr ctx = context_for(prvkey);
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1)
    fail("cannot set up RSA-OAEP decryption");
  common::SecretBytes out(modulus_bytes(prvkey));
  std::size_t size = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, data_or_empty(message), message.size()) != 1)
    fail("cannot decrypt RSA-OAEP ciphertext");
  out.resize(size);
  return out;
}

}  // namespace vellamesh::rsa_helper
