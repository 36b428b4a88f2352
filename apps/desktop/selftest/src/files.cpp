#include "files.h"

#include <system_error>

#include "tervox/platform/atomic_file.h"
#include "tervox/platform/file.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/io_error.h"
#include "tervox/platform/names_at.h"

namespace tervox::selftest {

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto file = platform::open_file(path, {});
  if (!file) return std::unexpected(file.error().text());
  std::string bytes;
  char buffer[65536];
  for (;;) {
    auto n = file->read(std::span<char>(buffer));
    if (!n) return std::unexpected(n.error().text());
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

FileResult write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = platform::write_file_atomic(path, bytes); !written) return std::unexpected(written.error().text());
  return {};
}

FileResult write_pattern_file(const std::filesystem::path& path, std::uint64_t size, unsigned modulus) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % modulus);
  return write_file_bytes(path, bytes);
}

FileResult create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

FileResult create_new_folder(const std::filesystem::path& path) {
  if (auto made = platform::make_folder_at(platform::kWorkingFolder, path, 0755); !made) {
    return std::unexpected(made.error().text());
  }
  return {};
}

bool metadata_readable(const std::filesystem::path& path) { return platform::read_file_metadata(path).has_value(); }

bool is_existing_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::expected<std::uint64_t, std::string> file_size_of(const std::filesystem::path& path) {
  auto metadata = platform::read_file_metadata(path);
  if (!metadata) return std::unexpected(metadata.error().text());
  return metadata->size;
}

FileResult remove_file(const std::filesystem::path& path) {
  if (auto removed = platform::remove_file(path); !removed) return std::unexpected(removed.error().text());
  return {};
}

}  // namespace tervox::selftest
