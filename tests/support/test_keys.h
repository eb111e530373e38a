// RSA key pairs shared by every test in the process.
//
// Each pair is generated on first use and kept until the process ends, so
// the suite pays for one 4096-bit key at most. Generation prints nothing,
// so a test may call these while it captures standard output.
#pragma once

#include "vellamesh/cryptography/rsa_helper.h"

namespace vellamesh::test_keys {

// The size the node uses; for tests of key forms and message limits that
// depend on it.
const rsa_helper::KeyPair& rsa4096();
// Smaller keys for everything else; two distinct pairs for tests that need
// a key that does not match.
const rsa_helper::KeyPair& rsa2048();
const rsa_helper::KeyPair& other2048();

}  // namespace vellamesh::test_keys
