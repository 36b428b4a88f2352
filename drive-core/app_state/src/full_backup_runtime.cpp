/*
 * Builds the status record a backup runtime starts with; unset members keep their defaults.
 */
#include "tervox/app_state/full_backup_runtime.h"

namespace tervox::app_state {

FullBackupStatus initial_backup_status() {
  FullBackupStatus status;
  status.status = "idle";
  status.message = "Выберите диск для полной копии";
  return status;
}

}  // namespace tervox::app_state
