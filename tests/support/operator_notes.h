// What the tool tells the operator on standard error, as tests expect it.
#pragma once

#include <filesystem>
#include <string>

namespace vellamesh::test_support {

// "SHA256:" and the unpadded base64 of the SHA-256 of the DER that
// `key_hex` spells, worked out here with OpenSSL's digest and a base64
// written apart from the tool's code.
std::string expected_fingerprint(const std::string& key_hex);

// The closing line of a run on the node whose database is `database` and
// whose public key is `pub_hex`, with the clause about the key files (empty
// when both hold the pair), and its line feed.
std::string location_line(const std::filesystem::path& database, const std::string& pub_hex,
                          const std::string& key_files_clause = "");

// The clause for a working directory without key files.
std::string no_key_files_clause(const std::filesystem::path& work_dir);

}  // namespace vellamesh::test_support
