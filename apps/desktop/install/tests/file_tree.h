#pragma once
// What a folder holds, for the installation tests' before-and-after
// comparisons.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tervox::install_testing {

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry below `dir` by its relative path: "dir", "file <mode>" or
// "link".
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      tree[name] = "link";
    } else if (entry.is_directory()) {
      tree[name] = "dir";
    } else {
      tree[name] = "file " + std::to_string(static_cast<unsigned>(entry.status().permissions()));
    }
  }
  return tree;
}

}  // namespace tervox::install_testing
