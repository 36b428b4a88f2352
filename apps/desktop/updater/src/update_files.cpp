#include "update_files.h"

#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/io_error.h"
#include "tervox/platform/ownership.h"
#include "tervox/platform/process.h"
#include "tervox/platform/regular_file.h"
#include "tervox/updater/handover.h"

namespace tervox::updater::internal {

std::expected<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return canonical;
}

std::expected<std::filesystem::path, IoError> running_program(const UpdaterConfig& config) {
  if (config.program_path) return canonical_path(*config.program_path);
  const std::filesystem::path program = TERVOX_TRY(platform::current_program_path());
  return canonical_path(program);
}

std::filesystem::path beside_program(const std::filesystem::path& program, std::string_view suffix) {
  std::string name = program.filename().string();
  constexpr std::string_view kExe = ".exe";
  if (name.size() > kExe.size() && equal_ignoring_ascii_case(std::string_view(name).substr(name.size() - 4), kExe)) {
    name.resize(name.size() - kExe.size());
  }
  return program.parent_path() / (name + std::string(suffix));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<Pending, UpdateError> read_plan(const std::filesystem::path& path) {
  const std::string text = TERVOX_TRY(platform::read_whole_file(path));
  return TERVOX_TRY(json::read_record<Pending>(text));
}

namespace {

std::expected<void, UpdateError> only_user_can_change(const platform::File& file) {
  if (!TERVOX_TRY(platform::writable_only_by_user(file))) return std::unexpected(std::string(kNotPrivateText));
  return {};
}

}  // namespace

std::expected<platform::File, UpdateError> open_own_folder(const std::filesystem::path& path) {
  platform::File folder = TERVOX_TRY(platform::open_file(path, platform::OpenOptions{.folder = true}));
  TERVOX_TRY(only_user_can_change(folder));
  return folder;
}

std::expected<Pending, UpdateError> read_own_plan_at(const platform::File& folder, const std::filesystem::path& name,
                                                     const std::filesystem::path& shown) {
  platform::File file = TERVOX_TRY(platform::open_regular_file_at(folder.fd(), name, shown));
  TERVOX_TRY(only_user_can_change(file));
  const std::string text = TERVOX_TRY(platform::read_start(file, file.size()));
  return TERVOX_TRY(json::read_record<Pending>(text));
}

std::expected<platform::File, UpdateError> open_own_program(const platform::File& folder,
                                                            const std::filesystem::path& source) {
  const std::filesystem::path program = TERVOX_TRY(canonical_path(source));
  const platform::FileMetadata parent = TERVOX_TRY(platform::read_file_metadata(program.parent_path()));
  const platform::FileMetadata held = TERVOX_TRY(folder.metadata());
  if (parent.device != held.device || parent.inode != held.inode) return std::unexpected(std::string(kNotAPlanText));
  platform::File file = TERVOX_TRY(platform::open_regular_file_at(folder.fd(), program.filename(), program));
  TERVOX_TRY(only_user_can_change(file));
  return file;
}

std::uint64_t unix_millis(const UpdaterConfig& config) {
  const auto since = config.clock->wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace tervox::updater::internal
