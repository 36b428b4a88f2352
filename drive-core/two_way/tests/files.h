#pragma once
// Small file helpers of the two-way tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tervox::two_way::testing {

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The file's bytes, none when there is no regular file.
inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(p))) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tervox::two_way::testing
