// What the benchmarks share: the installations they run on and a console
// kept out of the report.
#pragma once

#include <filesystem>

#include "quiet_console.h"

namespace vellamesh::bench_support {

// The node of modest size (bench_fixture::bench_sizes()) that the
// per-operation benchmarks run on: the one given with --installation=DIR,
// or else a temporary one built on first use and removed at exit. Makes it
// the store's program directory and the working directory.
void use_node();
void set_node_dir(const std::filesystem::path& dir);

// The scale fixture given with --scale_fixture=DIR; its benchmarks are
// registered only then.
void use_scale();
void set_scale_dir(const std::filesystem::path& dir);
void register_scale_benchmarks();

// The process's peak resident set so far, in MiB.
double peak_rss_mib();

}  // namespace vellamesh::bench_support
