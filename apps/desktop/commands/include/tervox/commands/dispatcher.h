#pragma once
// The command boundary: the page's one invoke function delivers a call (a
// command name, a payload and a responder) and the dispatcher answers it
// exactly once, with the JSON text of the result or with a rejection text.
//
//   Responder respond([](Answer answer) { /* hand it to the page */ });
//   if (!invoke_handler(app, "app_version", Payload{}, respond))
//     respond.reject(fmt::format("Command {} not found", name));
//
// Where a command runs:
//   - most run on the thread that delivers the call and have answered when
//     invoke_handler returns;
//   - `folder_children` and `set_subfolder_mode` run as tasks on the
//     dispatcher's worker pool;
//   - `download_update`, `remote_roots`, `preview_profile_folders`,
//     `import_profile_folders` and `attach_remote_root` take their arguments on
//     the worker pool and do their work on the blocking pool.
// A task takes its arguments inside the task. Its answer is handed to
// `AppHandle::run_on_main`, so the shell receives every answer on its main
// thread. A body that throws is answered with the failed-task text
// ("task N failed with message \"...\""); the pools go on serving later calls.
//
// Arguments are taken by key from the payload's JSON object in each command's
// declared order (shared states first); the first that is missing or of the
// wrong type rejects the call with "invalid args `{key}` for command
// `{command}`: {reason}" before the body runs. Password, passphrase and
// recovery-code arguments are read into wiping buffers, described by their
// type alone when mistyped, and wiped in the payload after the call; the
// boundary writes no log line.
//
// The service the commands talk to is the `account::AccountService`
// registered in the application's registry, or, when none is, the one of the
// settings (`AccountService::from_settings()`).
//
// Threading: invoke_handler may be called from any thread; the dialog
// commands and `set_app_theme` are expected on the main thread (the
// AppHandle's contract). A responder may be answered from any thread, once.
// `app` must outlive the answer of every call made with it.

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
// call with "Command {} not found". Never throws.
bool invoke_handler(desktop::AppHandle& app, std::string_view command, Payload payload, Responder respond);

}  // namespace tervox::commands
