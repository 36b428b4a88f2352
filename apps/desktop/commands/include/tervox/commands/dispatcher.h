#pragma once
// The command boundary: the page's one invoke function delivers a call (a
// command name, a payload and a responder) and the dispatcher answers it
// exactly once, with the JSON text of the result or with a rejection text.
//
//   Responder respond([](Answer answer) { /* hand it to the page */ });
//   if (!invoke_handler(app, "app_version", Payload{}, respond))
//     respond.reject(fmt::format("Command {} not found", name));
//
// Threading: invoke_handler is called on the thread that delivers the call;
// a responder may be answered from any thread, once.

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "tervox/desktop/app_handle.h"

namespace tervox::commands {

// Raw bytes of a call that carried no JSON.
struct BytesPayload {
  std::string bytes;
};

// What a call carries besides its name: nothing, a JSON value (the page's
// argument object) or raw bytes.
using Payload = std::variant<std::monostate, nlohmann::json, BytesPayload>;

// The answer of a call: the compact JSON text of its result, or the text it
// is rejected with.
using Answer = std::expected<std::string, std::string>;

// Answers one call once. Copies share the one answer; answering twice is a
// broken invariant and ends the process.
class Responder {
 public:
  explicit Responder(std::function<void(Answer)> sink);

  void resolve(std::string json_text) const;
  void reject(std::string text) const;

 private:
  void answer(Answer answer) const;

  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Dispatches one call of the page. True when `command` is one of the
// application's commands: the call has then been answered, or will be by a
// task. False for any other name, without answering: the caller rejects the
// call with "Command {} not found".
bool invoke_handler(desktop::AppHandle& app, std::string_view command, Payload payload, Responder respond);

}  // namespace tervox::commands
