#pragma once
// A store on a real database file in a fresh temporary folder, plus small
// helpers to arrange rows and read them back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tervox/scanner/scan_types.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"

namespace tervox::store::testing {

// A fresh temporary folder, removed with its contents at the end.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  std::filesystem::path path;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path db_path() const { return dir_ / "drive.sqlite"; }
  StoreConnection open_worker() const;

  // A devices row "local-device" and a plain mirror job at `local_path`.
  void add_job(const std::string& id, const std::string& local_path = "");

  std::int64_t count(const std::string& sql);
  std::optional<std::string> text(const std::string& sql);
  void exec(const std::string& sql);
  // Inserts one upload operation of a new node of `job`; answers the id.
  std::string add_upload(const std::string& job, const std::string& path, std::int64_t size,
                         const std::string& state = "pending",
                         const std::string& created_at = "2026-01-01T00:00:00.000Z");

  ScratchDir scratch_;
  std::filesystem::path dir_ = scratch_.path;
  std::optional<StoreConnection> conn_;
  bool device_added_ = false;
};

scanner::ScanResult scan_of(std::vector<scanner::ScanEntry> entries);

}  // namespace tervox::store::testing
