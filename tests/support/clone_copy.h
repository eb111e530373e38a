// A copy of the clone as scripts/run-node needs it, for tests of the
// scripts and of the README's recipes.
#pragma once

#include <filesystem>

namespace vellamesh::test_support {

// The source tree the tests were built from.
std::filesystem::path source_dir();

// Makes `clone` hold scripts/run-node, copied from the source tree, and a
// scripts/build that stands in for the real build by copying the built
// vellamesh and vellamesh-key into the build folder it is given.
void make_clone_copy(const std::filesystem::path& clone);

}  // namespace vellamesh::test_support
