#pragma once
// The application icon: one PNG for the window and the tray.

#include <span>

namespace tervox::shell {

std::span<const unsigned char> app_icon_png();

}  // namespace tervox::shell
