#pragma once
// The one rule for the local folder of a new job, whichever way it comes in
// (the add-folder dialog, a server-folder attachment, a previous profile, a
// legacy configuration): an absolute path of an existing folder (links
// followed) that this user may list and enter. Checked before anything is
// written to the store or sent to the service, so a job never starts out
// pointing at a file, a missing folder, a relative path or a URL.

#include <cstddef>
#include <string>
#include <string_view>

namespace tervox::profile_settings {

[[nodiscard]] bool is_usable_job_folder(std::string_view path);

// The refusal for a path the user chose, naming it.
std::string unusable_folder_text(std::string_view path);

// The refusal for the `entry`-th folder (from 1, in the order the user was
// shown) of a settings file named by `source`: the path itself is not
// quoted, since it was read from that file.
std::string unusable_listed_folder_text(std::string_view source, std::size_t entry);

}  // namespace tervox::profile_settings
