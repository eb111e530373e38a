// Running a program (the tool from a folder of the test's choice, or a
// script) with its output captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_node.h"

namespace vellamesh::test_support {

// Runs `program` with `args` from the working directory `cwd`, with the
// environment of the tests; standard output and error go through files in
// `scratch_dir`, which must exist.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const std::filesystem::path& scratch_dir);

}  // namespace vellamesh::test_support
