#pragma once
// One installation of the application for a test: a fresh data directory
// (removed at the end), an in-memory credential store of the application's
// service, and the shared states the start-up registers, built the way it
// builds them. Two TestApps are two computers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "tervox/app_state/app_state.h"
#include "tervox/foundation/ids.h"
#include "tervox/testing/scratch_dir.h"
#include "tervox/platform/memory_credential_store.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/secrets/secret_store.h"

namespace tervox::app_state::testing {

using tervox::testing::ScratchDir;

class TestApp {
 public:
  // The data directory exists before the state is built, as at start-up.
  TestApp() {
    std::filesystem::create_directories(data_dir());
    open();
  }

  // Builds the states again over the same folder and credentials, as a
  // second start of the application does. Every earlier reference to the
  // old AppState must be dropped first.
  void open() {
    app.reset();
    auto opened = open_app_state(data_dir(), *credentials);
    ASSERT_TRUE(opened) << opened.error();
    app = std::move(*opened);
  }

  std::filesystem::path data_dir() const { return dir.path / "data"; }
  // A folder of this computer outside the data directory, created on demand.
  std::filesystem::path folder(const std::string& name) const {
    auto path = dir.path / "folders" / name;
    std::filesystem::create_directories(path);
    return path;
  }

  ScratchDir dir;
  std::shared_ptr<platform::MemoryCredentialStore> credentials =
      std::make_shared<platform::MemoryCredentialStore>(secrets::credential_service_name());
  std::shared_ptr<AppState> app;
  std::shared_ptr<secrets::SecretState> secrets = std::make_shared<secrets::SecretState>(credentials);
  std::shared_ptr<runtime::SyncRuntime> runtime = std::make_shared<runtime::SyncRuntime>();
};

}  // namespace tervox::app_state::testing
