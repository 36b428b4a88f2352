#pragma once
// Small helpers of the comparison programs: failing loudly, timing, running
// a reference tool, and making input files.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tervox::bench {

// Prints "<program>: <what>" on standard error and exits with 1.
[[noreturn]] void fail(const std::string& what);

double ms_since(std::chrono::steady_clock::time_point start);

// Runs a program (looked up in PATH) with its standard output discarded;
// true when it exits with 0.
bool run_quiet(const std::vector<std::string>& args);

// Writes `bytes` random bytes to `path`, failing the program on error.
void write_random_file(const std::filesystem::path& path, std::uint64_t bytes);

}  // namespace tervox::bench
