#pragma once
// The registry of shared states: one value per type, registered once by the
// start-up (in the order AppState, UpdateRuntime, SecretState, SyncRuntime,
// then the handles that must stay open) and looked up by type by every
// command and background thread. Nothing is ever unregistered, so a looked-up
// reference stays valid for the life of the registry.
//
//   StateRegistry registry;
//   (void)registry.manage(std::move(app));            // first registration of the type
//   AppState& app = registry.state<AppState>();
//   auto secrets = TERVOX_TRY(injected_state<SecretState>(registry, "secrets", "provision_sync_job"));
//
// Thread safety: every member may be called from any thread.

#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "tervox/app_state/app_state.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"

namespace tervox::app_state {

// The readable name of a C++ type (the compiler's demangled name).
std::string demangled_type_name(const std::type_info& type);

// The name a registered type is known by in failure texts. The application's
// shared states have fixed names; any other type is named by the compiler.
template <class T>
std::string state_type_name() {
  return demangled_type_name(typeid(T));
}
template <>
inline std::string state_type_name<AppState>() {
  return "tervox_sync::AppState";
}
template <>
inline std::string state_type_name<secrets::SecretState>() {
  return "tervox_sync::SecretState";
}
template <>
inline std::string state_type_name<runtime::SyncRuntime>() {
  return "tervox_sync::SyncRuntime";
}

// Ends the process: "state() called before manage() for {type name}" on
// standard error, then abort.
[[noreturn]] void unregistered_state(const std::string& type_name);

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Registers `value` under `T`. False, keeping the first value, when `T`
  // already has one. A null value is not registered (false).
  template <class T>
  [[nodiscard]] bool manage(std::shared_ptr<T> value) {
    if (!value) return false;
    std::unique_lock lock(mu_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The value of `T`, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::shared_lock lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The value of `T`. Asking for a type never registered is a programming
  // error that ends the process (see unregistered_state).
  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) unregistered_state(state_type_name<T>());
    return *value;  // the registry keeps its own reference for its lifetime
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mu_
};

// "state `{parameter}` of command `{command}` was not registered before the
// command was used".
std::string unregistered_state_text(std::string_view parameter, std::string_view command);

// The state a command body names as `parameter`, for the command boundary:
// an unregistered type is that command's rejection text, not a crash.
template <class T>
[[nodiscard]] std::expected<std::shared_ptr<T>, std::string> injected_state(const StateRegistry& registry,
                                                                            std::string_view parameter,
                                                                            std::string_view command) {
  if (auto value = registry.try_state<T>()) return value;
  return std::unexpected(unregistered_state_text(parameter, command));
}

}  // namespace tervox::app_state
