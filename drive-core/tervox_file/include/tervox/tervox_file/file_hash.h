#pragma once
// The content hash of a local file: SHA-256 of the whole file as 64
// lower-case hexadecimal characters, read once in blocks of up to 128 KiB.
//
// Calls are independent and thread-safe; each owns one block buffer and keeps
// nothing between calls. The file is opened read-only and never locked, so a
// file that another program holds open for writing is hashed as it is read
// (detecting a change meanwhile is the caller's business).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tervox/foundation/stop_check.h"
#include "tervox/platform/io_error.h"
#include "tervox/platform/regular_file.h"

namespace tervox::tervox_file {

// One block is 128 KiB: large reads keep the system-call count low while the
// buffer stays small enough for many threads hashing at once.
inline constexpr std::size_t kHashBlockSize = 131072;

// Called after every non-empty read with the count of bytes hashed so far.
// An error answer ends the hash with that error, unchanged.
using HashBlockCheck = std::function<std::expected<void, IoError>(std::uint64_t hashed_bytes)>;

[[nodiscard]] std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path);

// SHA-256 of everything readable from `file` from its start, whatever its
// offset (a file shorter than one block is read with a buffer of about its
// length); the offset is left where it was.
[[nodiscard]] std::expected<std::string, IoError> sha256_open_file(const platform::File& file);

[[nodiscard]] std::expected<std::string, IoError> sha256_file_cancellable(const std::filesystem::path& path,
                                                                          const HashBlockCheck& check);

// Stop form: a true answer of `stop` ends the hash with kind Interrupted and
// the text "stop".
[[nodiscard]] std::expected<std::string, IoError> sha256_file_cancellable(const std::filesystem::path& path,
                                                                          const StopCheck& stop);


}  // namespace tervox::tervox_file
