/*
 * Both public functions go through run_dialog, which builds the chooser, blocks until the user
 * answers and turns the chosen path into text. They differ only in the chooser action and in
 * whether filters are passed.
 */
#include "dialogs.h"

#include <gtk/gtk.h>

#include "gtk_support.h"
#include "tervox/foundation/unicode.h"

namespace tervox::shell {

namespace {

std::optional<std::string> run_dialog(GtkFileChooserAction action, std::string_view title,
                                      const std::vector<desktop::FileFilter>& filters) {
  const std::string title_text(title);
  // The constructor hands over a reference, so it is adopted and not shared. Null button labels
  // leave the toolkit's defaults.
  auto dialog = GObjectRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      title_text.empty() ? nullptr : title_text.c_str(), nullptr, action, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const desktop::FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      // Extensions come without a dot: "png" becomes the pattern "*.png".
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  char* name = gtk_file_chooser_get_filename(chooser);
  // An accepted choice can still lack a local file name; it then counts as no choice.
  if (name == nullptr) return std::nullopt;
  std::string text = utf8_lossy(name);
  g_free(name);
  return text;
}

}  // namespace

std::optional<std::string> run_folder_dialog(std::string_view title) {
  return run_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {});
}

std::optional<std::string> run_file_dialog(std::string_view title, const std::vector<desktop::FileFilter>& filters) {
  return run_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, filters);
}

}  // namespace tervox::shell
