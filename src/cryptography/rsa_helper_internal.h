// What the files of the rsa_helper unit share, and nothing else includes.
#pragma once

namespace vellamesh::rsa_helper {

// How many key generations generate_rsa_keypair races: one per processor
// the calling thread may run on (its affinity, not the machine's count),
// at most 8. With one, the key is generated in the calling thread alone.
unsigned key_generations();

}  // namespace vellamesh::rsa_helper
