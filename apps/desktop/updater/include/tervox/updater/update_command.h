#pragma once
// The page's update command: checks the signed manifest, stages a newer
// program and leaves its installation to a waiter thread.

#include <expected>
#include <string>

#include "tervox/desktop/app_handle.h"
#include "tervox/json/record.h"

namespace tervox::updater {

// The command's answer; members in the order of its JSON keys.
struct UpdateStatus {
  std::string status;  // "pending" or "current"
  std::string version;
  std::string message;

  bool operator==(const UpdateStatus&) const = default;
};
constexpr auto describe_record(json::Tag<UpdateStatus>) {
  return json::record<UpdateStatus>("UpdateStatus", json::field<&UpdateStatus::status>("status"),
                                    json::field<&UpdateStatus::version>("version"),
                                    json::field<&UpdateStatus::message>("message"));
}

// Body of `download_update`, run on the blocking pool.
[[nodiscard]] std::expected<UpdateStatus, std::string> download_update_blocking(desktop::AppHandle& app);

}  // namespace tervox::updater
