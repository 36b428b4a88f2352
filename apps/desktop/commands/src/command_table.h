#pragma once
// The command table: every command's name, where it runs and its wrapper.
// The wrappers take their arguments in the declared order of the command
// (shared states and the handle first, then the page's arguments), run the
// body and form the answer.

#include <functional>
#include <span>
#include <string_view>

#include "call.h"

namespace tervox::commands::internal {

enum class Runs {
  Call,  // on the thread that delivers the call
  Task,  // on the worker pool, the body inside the task
  Pool,  // arguments on the worker pool, the body on the blocking pool
};

// The body of a pool command with its arguments taken.
using Work = std::move_only_function<Answer()>;

struct Command {
  std::string_view name;
  Runs runs;
  Answer (*wrapper)(Call&) = nullptr;       // Call and Task
  Taken<Work> (*prepare)(Call&) = nullptr;  // Pool: takes the arguments, answers the work
};

std::span<const Command> account_commands();
std::span<const Command> queue_commands();
std::span<const Command> sync_job_commands();
std::span<const Command> app_commands();

}  // namespace tervox::commands::internal
