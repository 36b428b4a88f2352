/*
 * Wraps platform and standard-library file calls so that a failed read, write, folder creation or
 * removal comes back as an IoError value, while the two yes/no queries turn a failure into false.
 */
#include "files.h"

#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/file.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/io_error.h"
#include "tervox/platform/names_at.h"

namespace tervox::selftest {

std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path) {
  auto file = TERVOX_TRY(platform::open_file(path, {}));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // A read may fill only part of the buffer, so nothing but a count of zero ends the loop.
    const std::size_t n = TERVOX_TRY(file.read(std::span<char>(buffer)));
    if (n == 0) return bytes;
    bytes.append(buffer, n);
  }
}

FileResult write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  return platform::write_file_atomic(path, bytes);
}

FileResult write_pattern_file(const std::filesystem::path& path, std::uint64_t size, unsigned modulus) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // With modulus 251, byte 250 is 250 and byte 251 is 0 again. A zero modulus is allowed only with
  // size zero; above 256 the cast keeps just the low eight bits.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % modulus);
  return write_file_bytes(path, bytes);
}

FileResult create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports a filesystem failure through ec instead of throwing.
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

FileResult create_new_folder(const std::filesystem::path& path) {
  TERVOX_TRY(platform::make_folder_at(platform::kWorkingFolder, path, 0755));
  return {};
}

bool metadata_readable(const std::filesystem::path& path) { return platform::read_file_metadata(path).has_value(); }

bool is_existing_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // A failed query also gives false; ec only keeps it from throwing.
  return std::filesystem::is_directory(path, ec);
}

std::expected<std::uint64_t, IoError> file_size_of(const std::filesystem::path& path) {
  return TERVOX_TRY(platform::read_file_metadata(path)).size;
}

FileResult remove_file(const std::filesystem::path& path) { return platform::remove_file(path); }

}  // namespace tervox::selftest
