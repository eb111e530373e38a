// Private keys handed over for registration in every form an operator's
// tools and editors make of one, and public keys in the same forms: the
// first are found and refused whole, the second registered as they stand.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellamesh/common/hex.h"
#include "vellamesh/cryptography/rsa_helper.h"
#include "setup/key_text.h"
#include "support/database_file.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

using text_lines = std::vector<std::string>;
using bio_ptr = openssl_handle::ptr<BIO, BIO_free>;
using test_support::run_outcome;

// ---- Encodings of a key, made with OpenSSL's own writers ----

std::string bio_text(const std::function<int(BIO*)>& write) {
  const bio_ptr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The DER that an i2d function writes to a buffer of its own.
std::string der_of(const std::function<int(unsigned char**)>& write) {
  unsigned char* der = nullptr;
  const int size = write(&der);
  EXPECT_GT(size, 0);
  std::string bytes;
  if (der != nullptr && size > 0)
    bytes.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

std::string pkcs8_der(EVP_PKEY* key) {
  using pkcs8_info_ptr = openssl_handle::ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
  const pkcs8_info_ptr info(EVP_PKEY2PKCS8(key));
  return der_of([&info](unsigned char** der) { return i2d_PKCS8_PRIV_KEY_INFO(info.get(), der); });
}

// The type's own structure: PKCS #1 for RSA, SEC 1 for EC.
std::string traditional_der(EVP_PKEY* key) {
  return der_of([key](unsigned char** der) { return i2d_PrivateKey(key, der); });
}

std::string public_der(EVP_PKEY* key) {
  return der_of([key](unsigned char** der) { return i2d_PUBKEY(key, der); });
}

std::string pkcs8_pem(EVP_PKEY* key) {
  return bio_text([key](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string traditional_pem(EVP_PKEY* key) {
  return bio_text([key](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

char kPassword[] = "correct horse";

std::string encrypted_pem(EVP_PKEY* key) {
  return bio_text([key](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), kPassword, sizeof kPassword - 1,
                                         nullptr, nullptr);
  });
}

std::string encrypted_der(EVP_PKEY* key) {
  return bio_text([key](BIO* b) {
    return i2d_PKCS8PrivateKey_bio(b, key, EVP_aes_256_cbc(), kPassword, sizeof kPassword - 1,
                                   nullptr, nullptr);
  });
}

std::string public_pem(EVP_PKEY* key) {
  return bio_text([key](BIO* b) { return PEM_write_bio_PUBKEY(b, key); });
}

// ---- Forms an operator's tools make of key text ----

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(size));
  return out;
}

std::string url_safe(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `text` cut into lines of `width` characters, each ending in `end`.
std::string wrapped(const std::string& text, std::size_t width, const std::string& end = "\n") {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += width) out += text.substr(at, width) + end;
  return out;
}

// Every byte's two digits after `before` and before `after`, the last
// byte's without `after`.
std::string per_byte(const std::string& hex, const std::string& before, const std::string& after) {
  std::string out;
  for (std::size_t at = 0; at < hex.size(); at += 2)
    out += before + hex.substr(at, 2) + (at + 2 < hex.size() ? after : "");
  return out;
}

std::string utf16(const std::string& text, bool big_endian, bool mark = true) {
  std::string out = mark ? (big_endian ? "\xfe\xff" : "\xff\xfe") : "";
  for (char c : text) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

std::string armour_body(const std::string& pem) {
  std::string body;
  for (const std::string& line : test_support::lines(pem))
    if (!line.starts_with("-----")) body += line + "\n";
  return body;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `bytes` deflated as gzip (a window of 31 bits' worth says so) or zlib.
enum class container { gzip, zlib };

std::string compressed(const std::string& bytes, container kind) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kind == container::gzip ? 31 : 15,
                         8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Every byte as a decimal number, as JSON and most languages print a byte
// array.
std::string decimal_array(const std::string& bytes) {
  std::string out = "[";
  for (const char c : bytes)
    out += (out.size() > 1 ? ", " : "") + std::to_string(static_cast<unsigned char>(c));
  return out + "]";
}

// `hex` split at `at` by a line of other hex digits, as a paste into the
// middle of a file leaves it.
std::string split_by_line(const std::string& hex, std::size_t at, const std::string& line) {
  return hex.substr(0, at) + "\n" + line + "\n" + hex.substr(at) + "\n";
}

// One key in the encodings the forms start from: key hex (a secret_key or
// a public_key file), DER and PEM.
struct encodings {
  std::string hex, der, pem;
};

encodings private_encodings() {
  EVP_PKEY* key = test_keys::rsa2048().private_key.pkey.get();
  const auto hex = rsa_helper::private_key_hex(test_keys::rsa2048().private_key);
  return {std::string(hex.begin(), hex.end()), pkcs8_der(key), pkcs8_pem(key)};
}

encodings public_encodings() {
  EVP_PKEY* key = test_keys::rsa2048().public_key.pkey.get();
  return {rsa_helper::public_key_hex(test_keys::rsa2048().public_key), public_der(key),
          public_pem(key)};
}

struct form {
  const char* name;
  std::function<std::string(const encodings&)> make;
};

// The forms of a key file that hold one key, built the same for a private
// and a public key.
const std::vector<form>& forms() {
  static const std::vector<form> all = {
      {"key hex", [](const encodings& k) { return k.hex; }},
      {"key hex and a line feed", [](const encodings& k) { return k.hex + "\n"; }},
      {"key hex and CR LF", [](const encodings& k) { return k.hex + "\r\n"; }},
      {"a space before", [](const encodings& k) { return " " + k.hex; }},
      {"a space after", [](const encodings& k) { return k.hex + " "; }},
      {"a tab before", [](const encodings& k) { return "\t" + k.hex; }},
      {"a tab after", [](const encodings& k) { return k.hex + "\t\n"; }},
      {"a NUL before", [](const encodings& k) { return std::string(1, '\0') + k.hex; }},
      {"a NUL after", [](const encodings& k) { return k.hex + std::string(1, '\0'); }},
      {"a byte-order mark", [](const encodings& k) { return "\xef\xbb\xbf" + k.hex; }},
      {"0x before", [](const encodings& k) { return "0x" + k.hex; }},
      {"capitals", [](const encodings& k) { return upper(k.hex); }},
      {"0X and capitals", [](const encodings& k) { return "0X" + upper(k.hex); }},
      {"wrapped as xxd -p writes it", [](const encodings& k) { return wrapped(k.hex, 60); }},
      {"wrapped with CR LF", [](const encodings& k) { return wrapped(k.hex, 64, "\r\n"); }},
      {"bytes separated by colons", [](const encodings& k) { return per_byte(k.hex, "", ":"); }},
      {"bytes separated by spaces", [](const encodings& k) { return per_byte(k.hex, "", " "); }},
      {"a C array", [](const encodings& k) { return wrapped(per_byte(k.hex, "0x", ", "), 72); }},
      {"C string escapes", [](const encodings& k) { return per_byte(k.hex, "\\x", ""); }},
      {"in double quotes", [](const encodings& k) { return "\"" + k.hex + "\"\n"; }},
      {"in single quotes", [](const encodings& k) { return "'" + k.hex + "'"; }},
      {"in JSON", [](const encodings& k) { return "{\"key\": \"" + k.hex + "\"}\n"; }},
      {"after a label line", [](const encodings& k) { return "key:\n" + k.hex + "\n"; }},
      {"UTF-16LE", [](const encodings& k) { return utf16(k.hex + "\n", false); }},
      {"UTF-16BE", [](const encodings& k) { return utf16(k.hex + "\n", true); }},
      {"UTF-16LE without a mark", [](const encodings& k) { return utf16(k.hex, false, false); }},
      {"DER", [](const encodings& k) { return k.der; }},
      {"a line feed before the DER", [](const encodings& k) { return "\n" + k.der; }},
      {"text after the DER", [](const encodings& k) { return k.der + "\nsaved by keytool\n"; }},
      {"PEM", [](const encodings& k) { return k.pem; }},
      {"PEM armour in lower case",
       [](const encodings& k) {
         const std::size_t body = k.pem.find('\n') + 1, tail = k.pem.rfind("-----END");
         return lower(k.pem.substr(0, body)) + k.pem.substr(body, tail - body) +
                lower(k.pem.substr(tail));
       }},
      {"PEM armour with spaces",
       [](const encodings& k) {
         return replaced(replaced(k.pem, "-----BEGIN", "----- BEGIN"), "KEY-----", "KEY -----");
       }},
      {"PEM with CR LF", [](const encodings& k) { return replaced(k.pem, "\n", "\r\n"); }},
      {"PEM body without armour", [](const encodings& k) { return armour_body(k.pem); }},
      {"base64 on one line", [](const encodings& k) { return base64(k.der) + "\n"; }},
      {"base64 in quotes", [](const encodings& k) { return "\"" + base64(k.der) + "\""; }},
      {"base64 after a label", [](const encodings& k) { return "key " + base64(k.der); }},
      {"base64url", [](const encodings& k) { return url_safe(base64(k.der)); }},
      {"PEM in JSON",
       [](const encodings& k) { return "{\"pem\": \"" + replaced(k.pem, "\n", "\\n") + "\"}"; }},
      {"PEM body in JSON",
       [](const encodings& k) {
         return "{\"key\": \"" + replaced(replaced(armour_body(k.pem), "\n", "\\n"), "/", "\\/") +
                "\"}";
       }},
      {"key hex split by a line of three digits",
       [](const encodings& k) { return split_by_line(k.hex, 300, "abc"); }},
      {"key hex split at an odd digit by a line of three digits",
       [](const encodings& k) { return split_by_line(k.hex, 301, "123"); }},
      {"key hex split by a line of four digits",
       [](const encodings& k) { return split_by_line(k.hex, 500, "dead"); }},
      {"key hex split by a line of words",
       [](const encodings& k) { return split_by_line(k.hex, 64, "pasted from the old node"); }},
      {"base64 of the key hex",
       [](const encodings& k) { return wrapped(base64(k.hex + "\n"), 76); }},
      {"base64 of the PEM", [](const encodings& k) { return base64(k.pem); }},
      {"gzip of the PEM", [](const encodings& k) { return compressed(k.pem, container::gzip); }},
      {"gzip of the key hex",
       [](const encodings& k) { return compressed(k.hex + "\n", container::gzip); }},
      {"zlib of the DER", [](const encodings& k) { return compressed(k.der, container::zlib); }},
      {"base64 of gzip of the key hex",
       [](const encodings& k) { return base64(compressed(k.hex, container::gzip)); }},
      {"DER as a JSON array of decimal bytes",
       [](const encodings& k) { return decimal_array(k.der) + "\n"; }},
      {"PEM in UTF-16LE", [](const encodings& k) { return utf16(k.pem, false); }},
      {"PEM body in UTF-16BE", [](const encodings& k) { return utf16(armour_body(k.pem), true); }},
  };
  return all;
}

struct test_case {
  std::string name;
  std::string text;
};

std::string hex_of_string(const std::string& bytes) { return hex::encode(bytes); }

// PKCS #1 key hex up to `bytes` bytes into the private exponent, which
// follows the public exponent 65537 and a header of four bytes.
std::string cut_after_public_part(const std::string& prv_hex, std::size_t bytes) {
  const std::size_t exponent = prv_hex.find("0203010001") + 10;
  // The private exponent's header: its tag, then one length byte, or 0x81
  // or 0x82 and one or two more (a smaller exponent has a shorter one).
  const std::string length = prv_hex.substr(exponent + 2, 2);
  const std::size_t header = length == "82" ? 4 : length == "81" ? 3 : 2;
  return prv_hex.substr(0, exponent + 2 * header + 2 * bytes);
}

// The start of an unencrypted key in OpenSSH's own format, as far as its
// count of keys.
std::string openssh_key_start() {
  using namespace std::string_literals;
  return "openssh-key-v1\0\0\0\0\x04none\0\0\0\x04none\0\0\0\0\0\0\0\x01"s;
}

// Bytes as Java prints a byte[]: signed, from -128 to 127.
std::string java_byte_array(const std::string& bytes) {
  std::string out = "[";
  for (const char c : bytes)
    out += (out.size() > 1 ? ", " : "") + std::to_string(static_cast<signed char>(c));
  return out + "]";
}

// The forms of a private key that only a private key has, and other kinds
// of private key.
std::vector<test_case> private_only_cases() {
  EVP_PKEY* rsa = test_keys::rsa2048().private_key.pkey.get();
  using key_ptr = rsa_helper::pkey_ptr;
  static const key_ptr ec(EVP_EC_gen("P-256"));
  static const key_ptr ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const encodings prv = private_encodings();
  const std::string pub = public_encodings().hex;
  return {
      {"secret_key and public_key joined", prv.hex + pub},
      {"secret_key and public_key on two lines", prv.hex + "\n" + pub + "\n"},
      {"public_key and secret_key on two lines", pub + "\n" + prv.hex + "\n"},
      {"both in JSON",
       "{\n  \"secret_key\": \"" + prv.hex + "\",\n  \"public_key\": \"" + pub + "\"\n}\n"},
      {"PKCS #1 DER", traditional_der(rsa)},
      {"PKCS #1 PEM", traditional_pem(rsa)},
      {"PKCS #1 PEM body without armour", armour_body(traditional_pem(rsa))},
      {"PKCS #8 key hex", hex_of_string(prv.der)},
      {"encrypted PKCS #8 PEM", encrypted_pem(rsa)},
      {"encrypted PKCS #8 DER", encrypted_der(rsa)},
      {"encrypted PKCS #8 PEM body without armour", armour_body(encrypted_pem(rsa))},
      {"an EC key, SEC 1 hex", hex_of_string(traditional_der(ec.get()))},
      {"an EC key, PEM body", armour_body(traditional_pem(ec.get()))},
      {"an Ed25519 key, PKCS #8 base64", base64(pkcs8_der(ed25519.get()))},
      {"OpenSSH armour",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
       "-----END OPENSSH PRIVATE KEY-----\n"},
      {"an OpenSSH key's body without armour", wrapped(base64(openssh_key_start()), 70)},
      {"an OpenSSH key's bytes", "\x01\x02" + openssh_key_start()},
      {"PKCS #1 DER as Java's signed bytes", java_byte_array(traditional_der(rsa))},
      {"a public key whose modulus is a private key",
       rsa_helper::public_key_hex(test_keys::public_key_of_modulus(traditional_der(rsa)))},
      {"cut short", prv.hex.substr(0, prv.hex.size() - 40)},
      {"cut in the private exponent", cut_after_public_part(prv.hex, 8)},
      {"PKCS #8 cut short, in base64", base64(prv.der.substr(0, prv.der.size() / 2))},
      {"a key printed as text",
       "Private-Key: (2048 bit, 2 primes)\nmodulus:\n    00:c3:a1\n"
       "publicExponent: 65537 (0x10001)\nprivateExponent:\n    5e:11\n"},
  };
}

// Texts that hold no private key, some of them near one.
std::vector<test_case> public_only_cases() {
  const std::string prv = private_encodings().hex;
  const std::string pub = public_encodings().hex;
  return {
      {"empty", ""},
      {"a word", "hello\n"},
      {"the text of a note", "this is the public key of node B; its private key stays there\n"},
      {"the modulus end of a private key", prv.substr(0, 200)},
      {"a private key cut before its private part", cut_after_public_part(prv, 7)},
      {"two public keys",
       pub + "\n" + hex::encode(public_der(test_keys::other2048().public_key.pkey.get()))},
      {"random bytes",
       [] {
         std::string bytes;
         for (unsigned i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 2654435761u) >> 24);
         return bytes;
       }()},
  };
}

std::vector<test_case> all_private_cases() {
  std::vector<test_case> cases;
  const encodings prv = private_encodings();
  for (const form& f : forms()) cases.push_back({f.name, f.make(prv)});
  for (test_case& c : private_only_cases()) cases.push_back(std::move(c));
  return cases;
}

std::vector<test_case> all_public_cases() {
  std::vector<test_case> cases;
  const encodings pub = public_encodings();
  for (const form& f : forms()) cases.push_back({f.name, f.make(pub)});
  for (test_case& c : public_only_cases()) cases.push_back(std::move(c));
  return cases;
}

TEST(PrivateKeyMaterialTest, IsFoundInEveryForm) {
  for (const test_case& c : all_private_cases())
    EXPECT_TRUE(key_text::holds_private_key_material(c.text)) << c.name;
}

TEST(PrivateKeyMaterialTest, IsNotFoundInPublicKeysOrOtherText) {
  for (const test_case& c : all_public_cases())
    EXPECT_FALSE(key_text::holds_private_key_material(c.text)) << c.name;
}

// What a stream unpacks to is read as far as a key file's bound: a stream
// that unpacks to more is refused unread, in whichever form it comes.
TEST(PrivateKeyMaterialTest, AStreamThatUnpacksPastTheBoundIsRefused) {
  const std::string pub = public_encodings().hex;
  const std::string within = pub + std::string((std::size_t{1} << 20) - pub.size(), '\n');
  const std::string past = within + "\n";
  const struct {
    const char* what;
    std::string text;
    bool refused;
  } cases[] = {
      {"gzip to the bound", compressed(within, container::gzip), false},
      {"gzip past the bound", compressed(past, container::gzip), true},
      {"zlib past the bound", compressed(past, container::zlib), true},
      {"base64 of zlib past the bound", base64(compressed(past, container::zlib)), true},
      {"two streams to the bound",
       compressed(within.substr(0, 1 << 19), container::zlib) +
           compressed(within.substr(1 << 19), container::gzip),
       false},
      {"two streams past the bound",
       compressed(within, container::zlib) + compressed("\n", container::gzip), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_text::holds_private_key_material(c.text), c.refused) << c.what;
}

// ---- As the operator meets it ----

const std::string kLoadLine = "Load up public key and insert it into our database:";

class RegistrationFormsTest : public test_support::InitialisedNodeTest {
 protected:
  run_outcome register_key_file() {
    return test_support::run_vellamesh(
        node, {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"});
  }
  std::vector<std::string> stored_keys() const {
    std::vector<std::string> keys;
    for (const auto& row : test_support::query_file(
             node.database_path(), "SELECT CAST(pubkey AS BLOB) FROM node ORDER BY id"))
      keys.push_back(row.at(0));
    return keys;
  }
};

// The key text as the registration stores it: line endings made line
// feeds, nothing else changed.
std::string as_stored(const std::string& text) {
  return replaced(replaced(text, "\r\n", "\n"), "\r", "\n");
}

TEST_F(RegistrationFormsTest, APrivateKeyInAnyFormIsRefusedWhole) {
  for (const test_case& c : all_private_cases()) {
    SCOPED_TRACE(c.name);
    test_support::write_file(node.file("peer.key"), c.text);
    const auto before = test_support::snapshot(node);
    const run_outcome run = register_key_file();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kLoadLine + "\n");
    EXPECT_EQ(
        run.err_lines(),
        text_lines{"vellamesh: error: \"peer.key\" holds a private key, which must never leave "
                   "its node: register the peer's public_key file instead; nothing was stored"});
    EXPECT_EQ(stored_keys(), text_lines{});
    EXPECT_EQ(test_support::changes_since(node, before), text_lines{});
  }
}

TEST_F(RegistrationFormsTest, APublicKeyInTheseFormsIsStoredAsItStands) {
  // Forms in ASCII, whose characters the insert lines count as bytes.
  const std::vector<std::string> names = {"key hex",
                                          "key hex and a line feed",
                                          "a space before",
                                          "capitals",
                                          "wrapped as xxd -p writes it",
                                          "bytes separated by colons",
                                          "in JSON",
                                          "PEM with CR LF",
                                          "PEM body without armour",
                                          "base64 on one line"};
  text_lines stored;
  for (const form& f : forms()) {
    if (std::find(names.begin(), names.end(), f.name) == names.end()) continue;
    SCOPED_TRACE(f.name);
    const std::string text = f.make(public_encodings());
    const std::string key = as_stored(text);
    test_support::write_file(node.file("peer.key"), text);
    const run_outcome run = register_key_file();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kLoadLine + "\nINSERT new node:  10.0.0.7 " + key.substr(key.size() - 20) +
                           " str str\nINSERT NODE rsa end: " + key.substr(0, 12) + "\n");
    stored.push_back(key);
    EXPECT_EQ(stored_keys(), stored);
  }
}

}  // namespace
