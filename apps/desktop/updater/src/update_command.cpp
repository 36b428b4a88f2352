#include "tervox/updater/update_command.h"

namespace tervox::updater {

std::expected<UpdateStatus, std::string> download_update_blocking(desktop::AppHandle&) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace tervox::updater
