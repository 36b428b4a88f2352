#pragma once
// The process's standard error, for the one line a program prints when it
// fails.

#include <string_view>

namespace tervox::platform {

// Writes every byte of `text` to standard error, in as few writes as the
// system takes (one for a line of ordinary length, so that it does not
// interleave with another writer's bytes). A standard error that fails or
// takes nothing loses the rest: there is nowhere left to report that.
void write_standard_error(std::string_view text);

}  // namespace tervox::platform
