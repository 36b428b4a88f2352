#pragma once
// Processes, as the self-update hands the program over from one process to
// the next: this process's id and program file, the wait for another process
// to end, and the start of a program that lives on without this one.
//
// Threading: every function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tervox/platform/file.h"
#include "tervox/platform/io_error.h"

namespace tervox::platform {

std::uint32_t current_process_id();

// The program file this process runs, as the kernel names it
// (/proc/self/exe). After the file was replaced or removed the kernel's
// name ends in " (deleted)", which names no file.
[[nodiscard]] std::expected<std::filesystem::path, IoError> current_program_path();

enum class ProcessWait {
  Ended,       // the process ended within the limit (a zombie has ended)
  NotRunning,  // no process has this id
  TimedOut,    // still running when the limit passed
  Failed,      // the process could be watched, but the wait itself failed
};

// Waits at most `limit` for the process `pid` to end, on a process file
// descriptor (pidfd_open and poll); where the kernel has none, by asking
// every 50 ms whether the process still exists. Fails with the system's
// error when the process cannot be watched at all.
[[nodiscard]] std::expected<ProcessWait, IoError> wait_for_process_end(std::uint32_t pid,
                                                                       std::chrono::milliseconds limit);

// Starts `program` with `args` (the arguments after the program name) as a
// process of its own session, with its standard streams on /dev/null, the
// default signal handling and an empty signal mask, and the environment and
// working directory of this process. Nothing waits for it: it keeps running
// when this process ends. Answers its id, or the system's error when it could
// not be started (the program file missing or not executable included).
[[nodiscard]] std::expected<std::uint32_t, IoError> start_detached(const std::filesystem::path& program,
                                                                   const std::vector<std::string>& args);

// The same for the program open at `program`: the kernel runs the very file
// that descriptor holds (execveat of the descriptor), whatever its path names
// by then, so that a program checked through that descriptor is the program
// that runs. `name` is the first entry of its argument list. The descriptor
// may be close-on-exec (a program with an interpreter line then fails with
// ENOENT, as its interpreter could not open it); it stays open and owned by
// the caller.
[[nodiscard]] std::expected<std::uint32_t, IoError> start_detached_file(const File& program, const std::string& name,
                                                                        const std::vector<std::string>& args);

}  // namespace tervox::platform
