// The child of the fault suite's kill variant: one start of the application
// on a data folder that earlier children may have left at any point (opened
// as the start-up opens it), then the queue of both jobs to its end, against
// a service double that another process serves.
//
//   queue_fault_child DATA_DIR BASE_URL CA_FILE CREDENTIALS
//
// CREDENTIALS holds the credential entries of this installation, one
// "<entry> <hex of its value>" a line (the test's stand-in for the system's
// credential store, which a killed process would have kept). Exits 0 when the
// queue completed, 1 with the queue's message on standard error otherwise.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fault_suite.h"
#include "tervox/account/service.h"
#include "tervox/app_state/app_state.h"
#include "tervox/platform/memory_credential_store.h"
#include "tervox/queue/queue_app.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/secrets/secret_store.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::string unhex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tervox;
  if (argc != 5) return fail("usage: queue_fault_child DATA_DIR BASE_URL CA_FILE CREDENTIALS");
  auto credentials = std::make_shared<platform::MemoryCredentialStore>(secrets::credential_service_name());
  std::ifstream entries(argv[4]);
  for (std::string line; std::getline(entries, line);) {
    std::istringstream fields(line);
    std::string name, hex;
    fields >> name >> hex;
    if (auto set = secrets::secret_set(*credentials, name, std::string_view(unhex(hex))); !set) {
      return fail(set.error().text());
    }
  }
  auto opened = app_state::open_app_state(argv[1], *credentials);
  if (!opened) return fail(opened.error().text());
  std::shared_ptr<app_state::AppState> app(std::move(*opened));
  account::AccountService endpoint;
  endpoint.base_url = argv[2];
  endpoint.client_settings.extra_ca_file = argv[3];
  const queue::QueueApp qapp = queue::make_queue_app(app, std::make_shared<secrets::SecretState>(credentials),
                                                     std::make_shared<runtime::SyncRuntime>(), endpoint);
  auto ended = queue::fault_suite::run_queue_to_end(qapp);
  if (!ended) return fail(ended.error());
  if (ended->status != "completed") return fail(ended->status + ": " + ended->message);
  return 0;
}
