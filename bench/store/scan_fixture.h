#pragma once
// Shared inputs of the store benchmarks: a synthetic sorted scan and a fresh
// store holding one job in a temporary folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "tervox/scanner/scan_types.h"
#include "tervox/store/connection.h"

namespace tervox::bench {

// `count` files spread over nested folders, sorted by path as a finished
// scan lists them.
scanner::ScanResult synthetic_scan(std::size_t count);

// Every `stride`-th entry grows by one byte and gets a newer time.
scanner::ScanResult changed_every(const scanner::ScanResult& scan, std::size_t stride);

class ScratchStore {
 public:
  ScratchStore();
  ~ScratchStore();
  ScratchStore(const ScratchStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  store::StoreConnection& conn() { return *conn_; }
  static constexpr const char* kJobId = "bench-job";

 private:
  std::filesystem::path dir_;
  std::optional<store::StoreConnection> conn_;
};

}  // namespace tervox::bench
