#pragma once
// A scratch folder for fuzz targets that read or write files: made once per
// process on tmpfs where there is one (flushes to disk then cost nothing),
// removed at exit.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tervox/testing/fuzz_support.h"

namespace tervox::fuzz {

inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm/tervox-fuzz-XXXXXX" : "/tmp/tervox-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) broken("no scratch folder");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_folder(), ignored);
    });
    // The canonical form: the path checks compare against it.
    return std::filesystem::canonical(pattern);
  }();
  return folder;
}

// True when `path` lies strictly below `folder` by its components (after
// removing "." and ".." lexically).
inline bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

}  // namespace tervox::fuzz
