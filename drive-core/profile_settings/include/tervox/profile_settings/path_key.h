#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervox::profile_settings {

// The comparison key of a local folder path: every '\' becomes '/', all
// trailing '/' are removed, then the text is lower-cased by the full Unicode
// rules (final sigma included, no locale rules). Two paths name the same
// folder when their keys are equal byte for byte. Nothing else is
// canonicalised ("." and "..", links, normalisation forms pass through).
std::string normalize_path_key(std::string_view path);

// The part of a '/'-separated service path below a job's remote `root`, with
// every leading and trailing '/' removed from both texts and compared byte for
// byte: "" when the path is the root, the rest after "root/" when it lies below
// it, else none.
std::optional<std::string> relative_remote_path(std::string_view root, std::string_view path);

}  // namespace tervox::profile_settings
