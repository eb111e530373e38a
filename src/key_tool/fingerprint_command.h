// vellamesh-key fingerprint FILE: the fingerprint of a key file, as the
// tool's closing line and a registration print it, without other tools.
#pragma once

#include <filesystem>
#include <string>

namespace vellamesh::key_tool::fingerprint_command {

// "SHA256:..." of the public key in `file`: a public_key file, or the
// public half of a secret_key file (key hex, final line ends passed over).
// Throws common::Error for anything else.
std::string of_key_file(const std::filesystem::path& file);

}  // namespace vellamesh::key_tool::fingerprint_command
