#pragma once
// A fresh temporary folder for one test, removed with its contents at the end.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tervox/foundation/ids.h"

namespace tervox::testing {

struct ScratchDir {
  ScratchDir()
      : path(std::filesystem::temp_directory_path() /
             ("tervox-test-" + std::to_string(::getpid()) + "-" + new_random_id())) {
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;  // a folder left behind in the temporary area is harmless
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path path;
};

}  // namespace tervox::testing
