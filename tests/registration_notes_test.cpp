// What the registration command tells the operator about what it stored,
// on standard error, while standard output stays as it was.
#include <gtest/gtest.h>

#include "vellamesh/cryptography/rsa_helper.h"
#include "setup/registration_notes.h"
#include "setup/setup.h"
#include "support/operator_notes.h"
#include "support/temp_node.h"
#include "support/test_keys.h"

using namespace vellamesh;

namespace {

namespace fs = std::filesystem;
using test_support::lines;
using test_support::run_outcome;
using test_support::run_vellamesh;
using test_support::temp_node;
using test_support::write_file;
using text_lines = std::vector<std::string>;

const std::string kLoadLine = "Load up public key and insert it into our database:";

std::string public_hex() { return rsa_helper::public_key_hex(test_keys::rsa2048().public_key); }

std::string private_hex() {
  const auto hex = rsa_helper::private_key_hex(test_keys::rsa2048().private_key);
  return std::string(hex.begin(), hex.end());
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string warning(const std::string& text) { return "vellamesh: warning: " + text; }

const std::string kLineFeed = warning(
    "\"peer.key\" ends in a line feed, which is kept as part of the key: it will not match the "
    "same key registered without one");
const std::string kCapitals = warning(
    "\"peer.key\" spells the key in capitals; nodes spell key hex in lowercase, so it will not "
    "match the key as its node spells it");
const std::string kNotAKey = warning(
    "\"peer.key\" does not hold the key hex of an RSA public key (the text of a node's "
    "public_key file); it is taken as it stands");

std::string bad_port(const std::string& port) {
  return warning("port \"" + port + "\" is not a number from 1 to 65535; it is taken as it stands");
}

std::string own_address(const std::string& ip, const std::string& port) {
  return warning("IP " + ip + " and port " + port +
                 " are this node's own address in config.json; a node at that address is never "
                 "chosen as another node");
}

// The registration's last note: what was stored and where.
std::string registered(const temp_node& node, const std::string& ip, const std::string& port,
                       bool public_key) {
  const std::string db = (fs::canonical(node.program_dir()) / "vellamesh.db").string();
  return "vellamesh: registered the node at IP " + ip + " port " + port +
         (public_key ? ", public key " + test_support::expected_fingerprint(public_hex())
                     : ", its key text not a public key") +
         ", in " + db;
}

struct test_case {
  const char* name;
  std::string key_text;
  std::string ip = "10.0.0.7";
  std::string port = "17001";
  text_lines warnings;
  bool public_key = true;  // whether the text is key hex of a public key
  std::string config = std::string(setup::kDefaultConfig);
};

std::vector<test_case> cases() {
  const std::string pub = public_hex();
  std::vector<test_case> all = {
      {"a public key", pub, "10.0.0.7", "17001", {}},
      {"a line feed after it", pub + "\n", "10.0.0.7", "17001", {kLineFeed}},
      {"a CR LF after it", pub + "\r\n", "10.0.0.7", "17001", {kLineFeed}},
      {"in capitals", upper(pub), "10.0.0.7", "17001", {kCapitals}},
      {"not a key", "hello", "10.0.0.7", "17001", {kNotAKey}, false},
      {"an empty file", "", "10.0.0.7", "17001", {kNotAKey}, false},
      {"port 1", pub, "10.0.0.7", "1", {}},
      {"port 65535", pub, "10.0.0.7", "65535", {}},
      {"own IP, another port", pub, "127.0.0.1", "16385", {}},
      {"own port, another IP", pub, "127.0.0.2", "16384", {}},
      {"the own address", pub, "127.0.0.1", "16384", {own_address("127.0.0.1", "16384")}},
      {"the own address, port written as text",
       pub,
       "127.0.0.1",
       "16384",
       {own_address("127.0.0.1", "16384")},
       true,
       R"({"ip": "127.0.0.1", "port": "16384"})"},
      {"no config.json",
       pub,
       "10.0.0.7",
       "17001",
       {warning("cannot compare the address with this node's own: cannot read "
                "<work>/config.json: No such file or directory")},
       true,
       ""},
  };
  for (const char* port : {"0", "65536", "017001", "80a", "", "-1", "+80", "1e3", "999999"})
    all.push_back({"a bad port", pub, "10.0.0.7", port, {bad_port(port)}});
  return all;
}

TEST(RegistrationNotesTest, SayWhatWasStored) {
  for (const test_case& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + " port " + c.port);
    temp_node node;
    node.create_database();
    if (!c.config.empty()) write_file(node.work_dir() / "config.json", c.config);
    write_file(node.work_dir() / "peer.key", c.key_text);
    const run_outcome run =
        run_vellamesh(node, {"--test_add_node", "peer.key", "peer", c.ip, c.port});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out_lines().at(0), kLoadLine);
    EXPECT_NE(run.out.find("\nINSERT NODE rsa end: "), std::string::npos) << run.out;
    text_lines expected;
    const std::string work = fs::canonical(node.work_dir()).string();
    for (std::string line : c.warnings)
      expected.push_back(line.find("<work>") == std::string::npos
                             ? line
                             : line.replace(line.find("<work>"), 6, work));
    expected.push_back(registered(node, c.ip, c.port, c.public_key));
    EXPECT_EQ(lines(run.err), expected);
  }
}

TEST(RegistrationNotesTest, AnEqualRowMeansNothingStored) {
  temp_node node;
  node.create_database();
  write_file(node.work_dir() / "config.json", std::string(setup::kDefaultConfig));
  write_file(node.work_dir() / "peer.key", public_hex() + "\n");
  const text_lines args = {"--test_add_node", "peer.key", "peer", "10.0.0.7", "17001"};
  ASSERT_EQ(run_vellamesh(node, args).status, 0);
  const run_outcome again = run_vellamesh(node, args);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out_lines(), text_lines{kLoadLine});
  const std::string db = (fs::canonical(node.program_dir()) / "vellamesh.db").string();
  EXPECT_EQ(lines(again.err),
            (text_lines{kLineFeed, warning("a node with the same IP, port and key is registered "
                                           "already in " +
                                           db + "; nothing was stored")}));
}

TEST(RegistrationNotesTest, NeverShowAPrivateKey) {
  temp_node node;
  node.create_database();
  write_file(node.work_dir() / "peer.key", private_hex());
  const run_outcome run = run_vellamesh(node, {"--test_add_node", "peer.key", "p", "1.2.3.4", "5"});
  const std::string secret = private_hex();
  // The stored text's ends appear on standard output, as specified; no
  // stretch of the key from its middle appears anywhere.
  for (std::size_t at = 40; at + 16 < secret.size() - 40; at += 16) {
    EXPECT_EQ(run.err.find(secret.substr(at, 16)), std::string::npos) << at;
    EXPECT_EQ(run.out.find(secret.substr(at, 16)), std::string::npos) << at;
  }
}

TEST(RegistrationNotesTest, FingerprintOnlyForPublicKeyHex) {
  const std::string pub = public_hex();
  const std::string expected = test_support::expected_fingerprint(pub);
  EXPECT_EQ(registration_notes::peer_fingerprint(pub), expected);
  EXPECT_EQ(registration_notes::peer_fingerprint(pub + "\n\n"), expected);
  EXPECT_EQ(registration_notes::peer_fingerprint(upper(pub)), expected);
  EXPECT_EQ(registration_notes::peer_fingerprint(private_hex()), std::nullopt);
  EXPECT_EQ(registration_notes::peer_fingerprint(pub.substr(0, pub.size() - 2)), std::nullopt);
  EXPECT_EQ(registration_notes::peer_fingerprint(" " + pub), std::nullopt);
  EXPECT_EQ(registration_notes::peer_fingerprint(""), std::nullopt);
}

}  // namespace
