#pragma once
// The update flag shared by the update command, its waiter and the start-up.

#include <atomic>
#include <string>

#include "tervox/app_state/state_registry.h"

namespace tervox::updater {

// Set while an update is being prepared or is staged and waits to be
// installed; clear at start.
struct UpdateRuntime {
  std::atomic<bool> pending{false};
};

}  // namespace tervox::updater

namespace tervox::app_state {
template <>
inline std::string state_type_name<updater::UpdateRuntime>() {
  return "tervox_sync::updater::UpdateRuntime";
}
}  // namespace tervox::app_state
