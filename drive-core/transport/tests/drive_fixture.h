#pragma once
// Small helpers of the drive-API tests.

#include <cstdint>
#include <optional>
#include <string>

#include "tervox/fake_service/drive_state.h"

namespace tervox::transport::testing {

// A live file of the double's root `root_id`.
inline fake_service::FileSpec file_spec(std::string root_id, std::string path, std::uint64_t size,
                                        std::string area = "plain", std::optional<std::string> content_hash = {},
                                        std::optional<std::string> content = {}) {
  fake_service::FileSpec spec;
  spec.root_id = std::move(root_id);
  spec.area = std::move(area);
  spec.path = std::move(path);
  spec.size = size;
  spec.content_hash = std::move(content_hash);
  spec.content = std::move(content);
  return spec;
}

}  // namespace tervox::transport::testing
