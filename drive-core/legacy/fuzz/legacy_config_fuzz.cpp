// Fuzz target of the older backup client's folder list ("config_backup.ini",
// format in tervox/legacy/legacy_config.h). The whole input is the file's
// text. Promises checked:
//   - every entry has a path that is not empty, holds no line feed and ends
//     in no separator, and a folder name that is the path's last component,
//     not empty and without a separator;
//   - the entries written back as a list (each in its section, one path a
//     line with one '/' after it) read back to the same entries in the same
//     order: nothing of a path is lost or added by the reader's trimming.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/legacy/legacy_config.h"
#include "tervox/testing/fuzz_support.h"

namespace {

using tervox::fuzz::broken;
using tervox::legacy::LegacyFolder;

bool is_separator(char c) { return c == '/' || c == '\\'; }

void check_entry(const LegacyFolder& folder) {
  const std::string_view path = folder.local_path;
  const std::string_view name = folder.root_name;
  if (path.empty()) broken("an entry without a path");
  if (path.find('\n') != std::string_view::npos) broken("a path with a line feed", path);
  if (is_separator(path.back())) broken("a path that ends in a separator", path);
  if (name.empty()) broken("an entry without a folder name", path);
  if (name.find_first_of("/\\") != std::string_view::npos) broken("a folder name with a separator", name);
  if (!path.ends_with(name)) broken("a folder name that is not the path's end", path);
  if (name.size() < path.size() && !is_separator(path[path.size() - name.size() - 1]))
    broken("a folder name that is not the path's whole last component", path);
}

// The list the older client would have written for `folders`.
std::string written_list(const std::vector<LegacyFolder>& folders) {
  std::string text = "; written back\r\n";
  bool plain = false;
  bool open = false;
  for (const LegacyFolder& folder : folders) {
    if (!open || folder.plain != plain) {
      text += folder.plain ? "[PLAIN_BACKUP]\n" : "[backup]\r\n";
      plain = folder.plain;
      open = true;
    }
    text += folder.local_path;
    text += "/\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folders = tervox::legacy::parse_legacy_folders(tervox::fuzz::as_text(data, size));
  for (const LegacyFolder& folder : folders) check_entry(folder);
  const std::string list = written_list(folders);
  if (tervox::legacy::parse_legacy_folders(list) != folders) broken("a written list reads back otherwise", list);
  return 0;
}
