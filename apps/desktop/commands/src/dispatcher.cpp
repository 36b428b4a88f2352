#include "tervox/commands/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tervox::commands {

struct Responder::Shared {
  std::mutex mu;
  std::function<void(Answer)> sink;  // guarded by mu; empty once answered
};

Responder::Responder(std::function<void(Answer)> sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

void Responder::answer(Answer answer) const {
  std::function<void(Answer)> sink;
  {
    std::lock_guard lock(shared_->mu);
    sink = std::exchange(shared_->sink, nullptr);
  }
  if (!sink) {
    std::fputs("a command call was answered twice\n", stderr);
    std::abort();
  }
  sink(std::move(answer));
}

void Responder::resolve(std::string json_text) const { answer(std::move(json_text)); }
void Responder::reject(std::string text) const { answer(std::unexpected(std::move(text))); }

// Until the command table is wired, only the version is answered.
bool invoke_handler(desktop::AppHandle&, std::string_view command, Payload, Responder respond) {
  if (command != "app_version") return false;
  respond.resolve(nlohmann::json(std::string(desktop::kAppVersion)).dump());
  return true;
}

}  // namespace tervox::commands
