#pragma once
// One call inside the dispatcher, the taking of its arguments and the forming
// of its answer.
//
// Every taker answers the value or the call's rejection text, ready to be
// returned with TERVOX_TRY from a command wrapper:
//   auto runtime = TERVOX_TRY(take_state<runtime::SyncRuntime>(call, "runtime"));
//   auto job_id = TERVOX_TRY(take_text(call, "jobId"));
//   return reply(queue::pause_sync_job(*runtime, job_id));

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tervox/account/service.h"
#include "tervox/app_state/state_registry.h"
#include "tervox/commands/dispatcher.h"
#include "tervox/commands/results.h"
#include "tervox/foundation/error_text.h"
#include "tervox/foundation/expected.h"
#include "tervox/json/record.h"
#include "tervox/secrets/secret_bytes.h"
#include "tervox/secrets/secret_json.h"

namespace tervox::commands::internal {

struct Call {
  desktop::AppHandle& app;
  std::string_view command;  // the table's own name: lives for the process
  Payload payload;
};

template <class T>
using Taken = std::expected<T, std::string>;

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(const Call& call, std::string_view key, std::string_view reason);

// The member `key` of the payload's object: null when absent (or when the
// payload is nothing, or JSON that is not an object), the rejection text for
// a bytes payload.
Taken<const nlohmann::json*> member(const Call& call, std::string_view key);

// A required argument of type T: present, and of T's JSON type.
template <json::Readable T>
Taken<T> take(const Call& call, std::string_view key) {
  const nlohmann::json* value = TERVOX_TRY(member(call, key));
  if (value == nullptr) {
    return std::unexpected(invalid_args(
        call, key, std::string("command ") + std::string(call.command) + " missing required key " + std::string(key)));
  }
  auto read = json::read_record_value<T>(*value);
  if (!read) return std::unexpected(invalid_args(call, key, read.error().message));
  return std::move(*read);
}

// An optional argument: none when absent or null.
template <json::Readable T>
Taken<std::optional<T>> take_optional(const Call& call, std::string_view key) {
  const nlohmann::json* value = TERVOX_TRY(member(call, key));
  if (value == nullptr) return std::optional<T>();
  auto read = json::read_record_value<std::optional<T>>(*value);
  if (!read) return std::unexpected(invalid_args(call, key, read.error().message));
  return std::move(*read);
}

inline Taken<std::string> take_text(const Call& call, std::string_view key) { return take<std::string>(call, key); }
inline Taken<bool> take_flag(const Call& call, std::string_view key) { return take<bool>(call, key); }
// A password, passphrase or recovery code: never described by its value.
inline Taken<secrets::SecretString> take_secret(const Call& call, std::string_view key) {
  return take<secrets::SecretString>(call, key);
}
// The request record of the six commands that take one.
template <json::Described R>
Taken<R> take_request(const Call& call) {
  return take<R>(call, "request");
}

// A shared state of the registry, named by the body's parameter.
template <class S>
Taken<std::shared_ptr<S>> take_state(const Call& call, std::string_view parameter) {
  return app_state::injected_state<S>(call.app.registry(), parameter, call.command);
}

// The service of the application: the registered one, else the settings'.
std::shared_ptr<const account::AccountService> service_of(desktop::AppHandle& app);

// Overwrites every text under the payload member `key` (the payload's own
// copy of a secret) once the body no longer needs it.
void wipe_member_texts(Call& call, std::string_view key);

// The answer of a body's value. This is the one place where a body's error,
// of whatever module's type, becomes the text the page receives.
template <class E>
concept ErrorForPage = std::same_as<E, std::string> || HasText<E>;

template <class T, ErrorForPage E>
Answer reply(std::expected<T, E> result) {
  if (!result) return std::unexpected(error_text(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return std::string(kNothingJson);
  } else {
    return write_result(*result);
  }
}

}  // namespace tervox::commands::internal
