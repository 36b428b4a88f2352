#pragma once
// Who can change a file. A file this process acts on because of what it
// holds (a program it starts, a plan it follows) is only as trustworthy as
// the users who can change it: the check answers whether that is this
// process's user alone.
//
// Threading: may be called from any thread.

#include <expected>

#include "tervox/platform/directory.h"
#include "tervox/platform/file.h"
#include "tervox/platform/io_error.h"

namespace tervox::platform {

// Whether only this process's user can change the open `file` (a file or a
// folder): it is owned by the effective user id, and neither its group nor
// others have write permission. Read from the descriptor (fstat), so it
// speaks of the file that is open, whatever its name names meanwhile.
[[nodiscard]] std::expected<bool, IoError> writable_only_by_user(const File& file);
[[nodiscard]] std::expected<bool, IoError> writable_only_by_user(const Folder& folder);

}  // namespace tervox::platform
