#pragma once
// The upload pools' executor for the real service: each worker builds its
// own storage client for the service endpoint with the session text, and its
// own executor context with a copy of the master key.

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "tervox/sync_engine/upload_pools.h"
#include "tervox/tervox_file/container.h"
#include "tervox/transport/clients.h"

namespace tervox::sync_engine {

struct UploadEndpoint {
  transport::ServiceEndpoint service;
  std::string session_text;
  // "staging" in the application's data folder.
  std::filesystem::path staging_dir;
  std::optional<std::array<unsigned char, tervox_file::kMasterKeySize>> master_key;
};

// A failure of the storage client's construction is the worker's error text.
ExecutorFactory service_executor_factory(UploadEndpoint endpoint);

}  // namespace tervox::sync_engine
