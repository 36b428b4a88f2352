#pragma once
// Helpers the updater's steps share: paths and names of the program files,
// and the plan's reading.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tervox/platform/file.h"
#include "tervox/platform/io_error.h"
#include "tervox/updater/errors.h"
#include "tervox/updater/staging.h"
#include "tervox/updater/update_config.h"

namespace tervox::updater::internal {

// The canonical form of `path` (links resolved, every component existing),
// or the file system's error.
[[nodiscard]] std::expected<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path);

// The running program's file, made canonical.
[[nodiscard]] std::expected<std::filesystem::path, IoError> running_program(const UpdaterConfig& config);

// `<folder of program>/<name><suffix>`, the name without a trailing ".exe"
// (in any case), so that names formed from the program's keep their texts:
// "<name>.exe.installing", "<name>.previous-<ms>.exe".
std::filesystem::path beside_program(const std::filesystem::path& program, std::string_view suffix);

// Same length and the same bytes with ASCII letters compared without case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The plan at `path`: the file's error when it cannot be read, the reader's
// when it is no plan.
[[nodiscard]] std::expected<Pending, UpdateError> read_plan(const std::filesystem::path& path);

// The files of the updates folder that a step trusts for what they hold,
// read through one open descriptor each. A folder, plan or program that
// another user owns, or that the group or others can write, is refused with
// kNotPrivateText: someone else could have put anything there, or could
// replace it between its check and its use.
//
// The folder `path`, open (a link there followed once, to the folder that
// is then checked and held).
[[nodiscard]] std::expected<platform::File, UpdateError> open_own_folder(const std::filesystem::path& path);
// The plan `name` in the open `folder`: a regular file (a link there fails),
// read through the descriptor that was checked. `shown` names it in errors.
[[nodiscard]] std::expected<Pending, UpdateError> read_own_plan_at(const platform::File& folder,
                                                                   const std::filesystem::path& name,
                                                                   const std::filesystem::path& shown);
// The staged program `source`, open: its canonical path must lie directly in
// the open `folder` (kNotAPlanText otherwise), and it is opened relative to
// that folder, a regular file and never a link.
[[nodiscard]] std::expected<platform::File, UpdateError> open_own_program(const platform::File& folder,
                                                                          const std::filesystem::path& source);

// Wall-clock milliseconds since 1970 (0 before it).
std::uint64_t unix_millis(const UpdaterConfig& config);

}  // namespace tervox::updater::internal
