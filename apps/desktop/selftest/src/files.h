#pragma once
// The few file operations of the self-test modes, each answering the
// platform's I/O error on failure (its text is what a mode reports). Writes go
// through the platform's crash-safe write: a temporary sibling renamed over
// the name, so what was there is replaced whole and a link planted at the
// name is replaced itself, never followed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tervox/platform/io_error.h"

namespace tervox::selftest {

using FileResult = std::expected<void, IoError>;

[[nodiscard]] std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);
[[nodiscard]] FileResult write_file_bytes(const std::filesystem::path& path, std::string_view bytes);
// A file of `size` bytes whose byte i is i modulo `modulus`.
[[nodiscard]] FileResult write_pattern_file(const std::filesystem::path& path, std::uint64_t size, unsigned modulus);
// The folder and every missing parent; an existing folder is no error.
[[nodiscard]] FileResult create_folders(const std::filesystem::path& path);
// One new folder: an existing entry of that name, or a missing parent, is an error.
[[nodiscard]] FileResult create_new_folder(const std::filesystem::path& path);
// Whether the metadata of `path` can be read (links followed); any failure
// counts as absence.
bool metadata_readable(const std::filesystem::path& path);
// Whether `path` is an existing folder (links followed).
bool is_existing_folder(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::uint64_t, IoError> file_size_of(const std::filesystem::path& path);
[[nodiscard]] FileResult remove_file(const std::filesystem::path& path);

}  // namespace tervox::selftest
