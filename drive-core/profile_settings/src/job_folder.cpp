/*
 * Decides whether a path can serve as a job's local folder and words the Russian refusals, which
 * share one closing requirement.
 */
#include "tervox/profile_settings/job_folder.h"

#include "tervox/foundation/unicode.h"
#include "tervox/platform/directory.h"

namespace tervox::profile_settings {
namespace {

constexpr std::string_view kWhatIsNeeded = "нужен полный путь к существующей папке, доступной для чтения";

}  // namespace

bool is_usable_job_folder(std::string_view path) {
  // The leading slash is tested first, so "docs", "C:/Docs" and an empty path are refused without
  // asking the file system.
  return path.starts_with('/') && platform::is_readable_directory(path);
}

std::string unusable_folder_text(std::string_view path) {
  std::string text = "Папка «";
  text.append(bidi_isolated_path(path));
  text.append("» недоступна: ");
  text.append(kWhatIsNeeded);
  return text;
}

std::string unusable_listed_folder_text(std::string_view source, std::size_t entry) {
  std::string text(source);
  text.append(": папка записи ");
  text.append(std::to_string(entry));
  text.append(" недоступна: ");
  text.append(kWhatIsNeeded);
  return text;
}

}  // namespace tervox::profile_settings
