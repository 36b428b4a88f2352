#pragma once
// The native file dialogs (GtkFileChooserNative: the desktop portal where
// there is one, else the toolkit's own dialog). Each runs a nested main
// loop until it closes, so other calls are served meanwhile; main thread
// only. Paths come back as text, with what cannot be shown as UTF-8
// replaced by U+FFFD.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/desktop/app_handle.h"

namespace tervox::shell {

// A folder, or none when the dialog was closed without a choice. An empty
// title gives a dialog without one; the dialog has no owner window.
std::optional<std::string> run_folder_dialog(std::string_view title);

// An existing file, shown through `filters` (the first is the one in use).
std::optional<std::string> run_file_dialog(std::string_view title, const std::vector<desktop::FileFilter>& filters);

}  // namespace tervox::shell
