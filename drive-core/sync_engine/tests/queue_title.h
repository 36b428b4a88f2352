#pragma once
// The queue card's title as the page builds it from the status record it
// polls, for the tests that hold a walk and read the record there.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tervox/runtime/sync_runtime.h"

namespace tervox::sync_engine::testing {

// The record as `sync_runtime_status` answers the page: its JSON text, read
// back; an empty object when the status is refused.
inline nlohmann::json status_record(const runtime::AppHandle& app) {
  auto status = runtime::sync_runtime_status(app);
  EXPECT_TRUE(status) << status.error().text();
  if (!status) return nlohmann::json::object();
  return nlohmann::json::parse(runtime::to_json_text(*status));
}

// The path the title shows while the queue runs the job at `job_folder`: the
// folder without trailing separators, "/" and the file being sent or else the
// path being checked; the folder alone when the record names neither.
inline std::string queue_title_path(const std::string& job_folder, const nlohmann::json& record) {
  const auto text_of = [&](const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string file = text_of("current_file");
  if (file.empty()) file = text_of("check_path");
  if (file.empty()) return job_folder;
  std::string folder = job_folder;
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder + "/" + file;
}

}  // namespace tervox::sync_engine::testing
