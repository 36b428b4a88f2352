/*
 * Turns the argument list into one Role value: argument 1 is matched against the two fixed
 * options, then against the self-test table, and falls back to the desktop role. Only the path
 * after the start-all option is examined, by status_file_of, which asks the file system about the
 * parent folder; the other roles carry their paths unchecked. No step prints anything, so a
 * refused path shows only as an empty optional.
 */
#include "tervox/entry/command_line.h"

#include <system_error>

namespace tervox::entry {

std::optional<std::filesystem::path> status_file_of(std::string_view argument) {
  if (argument.empty() || argument.front() != '/') return std::nullopt;
  // The final name: "/a/b.json/" and "/a/b.json/." name "b.json" under "/a".
  std::string_view path = argument;
  // Both endings can alternate, hence the loop: "/a/b.json/./" loses "/", then "/.", leaving
  // "/a/b.json".
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") return std::nullopt;
  const std::filesystem::path parent(std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash)));
  // With an error code, a failed lookup counts as no directory instead of throwing.
  std::error_code error;
  if (!std::filesystem::is_directory(parent, error)) return std::nullopt;
  return std::filesystem::path(std::string(path));
}

Role choose_role(std::span<const std::string_view> args) {
  if (args.size() < 2) return DesktopRole{};
  const std::string_view option = args[1];
  const std::optional<std::string_view> argument =
      args.size() > 2 ? std::optional<std::string_view>(args[2]) : std::nullopt;
  auto as_path = [&]() -> std::optional<std::filesystem::path> {
    if (!argument) return std::nullopt;
    return std::filesystem::path(std::string(*argument));
  };

  if (option == kStartAllOption) {
    DesktopRole role;
    role.options.start_all = true;
    if (argument) role.options.status_file = status_file_of(*argument);
    return role;
  }
  if (option == kApplyUpdateOption) {
    ApplyUpdateRole role{as_path(), std::nullopt};
    if (args.size() > 3) role.launched_by = std::filesystem::path(std::string(args[3]));
    return role;
  }
  for (const SelfTestRow& row : kSelfTestRows) {
    // The role points into the constant table, so it stays valid after the call.
    if (option == row.option) return SelfTestRole{&row, as_path()};
  }
  return DesktopRole{};
}

}  // namespace tervox::entry
