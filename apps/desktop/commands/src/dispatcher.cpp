/*
 * Finds a command by name in one sorted table and runs it on the calling thread, as a worker task,
 * or as a worker task that hands its work to the blocking pool. Whichever way it goes, the result
 * or failure ends as one Answer given to the call's Responder, whose copies share a single sink.
 * Exceptions from command code are turned into rejection texts before they can leave a pool
 * thread. Task answers pass through the application's main thread on their way to the sink.
 */
#include "tervox/commands/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "command_table.h"
#include "task_pools.h"

namespace tervox::commands {

struct Responder::Shared {
  std::mutex mu;
  std::function<void(Answer)> sink;  // guarded by mu; empty once answered
};

Responder::Responder(std::function<void(Answer)> sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

void Responder::answer(Answer answer) const {
  std::function<void(Answer)> sink;
  {
    std::lock_guard lock(shared_->mu);
    // Taking the sink out under the lock makes the first answer win: of two threads answering at
    // once, one gets the sink and the other finds it empty and aborts. A responder built with an
    // empty sink aborts at its first answer.
    sink = std::exchange(shared_->sink, nullptr);
  }
  if (!sink) {
    std::fputs("a command call was answered twice\n", stderr);
    std::abort();
  }
  // Called after the lock is released, so a slow sink, or one that reaches this responder again,
  // does not block on the mutex.
  sink(std::move(answer));
}

void Responder::resolve(std::string json_text) const { answer(std::move(json_text)); }
void Responder::reject(std::string text) const { answer(std::unexpected(std::move(text))); }

namespace internal {

std::string invalid_args(const Call& call, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, reason);
}

Taken<const nlohmann::json*> member(const Call& call, std::string_view key) {
  if (std::holds_alternative<BytesPayload>(call.payload)) {
    return std::unexpected(
        invalid_args(call, key,
                     fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 call.command, key)));
  }
  const auto* value = std::get_if<nlohmann::json>(&call.payload);
  // Null here means "absent", not a failure: `take` turns it into a missing-key rejection,
  // `take_optional` into none.
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  // Points into the call's payload, so it is valid while that payload is neither changed nor
  // moved.
  return it == value->end() ? nullptr : &*it;
}

namespace {

// Goes down through arrays and objects to their texts. The string is taken by reference, since
// wiping a copy would leave the payload's own characters in place.
void wipe_texts(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    secrets::wipe(std::span<char>(text.data(), text.size()));
  } else if (value.is_structured()) {
    for (auto& element : value) wipe_texts(element);
  }
}

}  // namespace

void wipe_member_texts(Call& call, std::string_view key) {
  auto* value = std::get_if<nlohmann::json>(&call.payload);
  if (value == nullptr || !value->is_object()) return;
  if (auto it = value->find(key); it != value->end()) wipe_texts(*it);
}

std::shared_ptr<const account::AccountService> service_of(desktop::AppHandle& app) {
  // Asked on each call, so a service registered later takes over from the settings' one, which is
  // built once, at the first call that finds none registered.
  if (auto registered = app.registry().try_state<account::AccountService>()) return registered;
  static const auto from_settings =
      std::make_shared<const account::AccountService>(account::AccountService::from_settings());
  return from_settings;
}

namespace {

// The table, sorted by name for the lookup.
const std::vector<Command>& table() {
  // Built once at first use and not changed afterwards, so pointers from find_command stay valid
  // and tasks may hold a reference to their entry.
  static const std::vector<Command> commands = [] {
    std::vector<Command> all;
    for (auto part : {account_commands(), queue_commands(), sync_job_commands(), app_commands()})
      all.insert(all.end(), part.begin(), part.end());
    // Must order names the same way as the search in find_command, which relies on it.
    std::sort(all.begin(), all.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
    return all;
  }();
  return commands;
}

// Exact, case-sensitive: no trimming, folding or prefix match.
const Command* find_command(std::string_view name) {
  const auto& commands = table();
  auto it = std::lower_bound(commands.begin(), commands.end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  // The search gives the first name not below the one asked for: "app_vers" can stop at
  // "app_version", and the equality test turns that into not found.
  return it != commands.end() && it->name == name ? &*it : nullptr;
}

// Counts from 1. A pool command keeps one number through both its stages, so a failure in either
// names the same task.
std::atomic<std::uint64_t> next_task_id{1};

// The text of a task whose work ended by an exception: it names the task and,
// where the exception carries one, its message.
std::string failed_task_text(std::uint64_t task, std::exception_ptr failure) {
  // Rethrowing is the way to reach the type behind an exception_ptr. Task 3 ended by
  // std::runtime_error("disk full") gives: task 3 failed with message "disk full".
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return fmt::format("task {} failed with message \"{}\"", task, e.what());
  } catch (...) {
    return fmt::format("task {} failed", task);
  }
}

// Runs `work`, turning an exception into the failed-task answer.
template <class F>
Answer guarded(std::uint64_t task, F&& work) {
  try {
    return work();
  } catch (...) {
    return std::unexpected(failed_task_text(task, std::current_exception()));
  }
}

void deliver(const Responder& respond, Answer answer) {
  if (answer) {
    respond.resolve(std::move(*answer));
  } else {
    respond.reject(std::move(answer).error());
  }
}

// Hands the answer of a task to the main thread.
void answer_on_main(desktop::AppHandle& app, const Responder& respond, Answer answer) {
  try {
    // The lambda owns the answer and a copy of the responder, since it runs after this function
    // has returned; `mutable` lets it move the answer out.
    app.run_on_main([respond, answer = std::move(answer)]() mutable { deliver(respond, std::move(answer)); });
  } catch (...) {
    // The shell could not take the answer (it is ending): nobody waits for it.
  }
}

constexpr std::string_view kNoThreadText = "no thread could be started for the command";

void start_task(const Command& command, Call call, Responder respond) {
  const std::uint64_t task = next_task_id.fetch_add(1);
  // `respond` is copied, not moved, so that it can still reject the call below when the task was
  // not accepted.
  auto posted = worker_pool().post([&command, task, call = std::move(call), respond]() mutable {
    if (command.runs == Runs::Task) {
      answer_on_main(call.app, respond, guarded(task, [&] { return command.wrapper(call); }));
      return;
    }
    std::optional<Work> work;
    // Here a value, the empty string, means the arguments were taken and `work` is set; the error
    // side carries a refusal or the text of an exception thrown while taking them.
    Answer refused = guarded(task, [&]() -> Answer {
      auto prepared = command.prepare(call);
      if (!prepared) return std::unexpected(std::move(prepared).error());
      work = std::move(*prepared);
      return std::string();
    });
    if (!refused) {
      answer_on_main(call.app, respond, std::move(refused));
      return;
    }
    // Taken out as a reference to the application because `call` dies with this task, possibly
    // before the blocking work runs.
    desktop::AppHandle& handle = call.app;
    auto handed = blocking_pool().post([task, work = std::move(*work), respond, &handle]() mutable {
      answer_on_main(handle, respond, guarded(task, work));
    });
    // `work` has been moved away by now, but the responder was copied into the lambda and can
    // still carry the rejection.
    if (!handed) answer_on_main(handle, respond, std::unexpected(std::string(kNoThreadText)));
  });
  if (!posted) respond.reject(std::string(kNoThreadText));
}

}  // namespace
}  // namespace internal

bool invoke_handler(desktop::AppHandle& app, std::string_view command, Payload payload, Responder respond) {
  using namespace internal;
  const Command* found = find_command(command);
  if (found == nullptr) return false;
  // Uses the table's name instead of the caller's `command`, whose characters may be gone by the
  // time a task reads them.
  Call call{app, found->name, std::move(payload)};
  if (found->runs == Runs::Call) {
    // The call's own thread: no task id is spent on it.
    Answer answer;
    try {
      answer = found->wrapper(call);
    } catch (const std::exception& e) {
      answer = std::unexpected(fmt::format("command {} failed with message \"{}\"", found->name, e.what()));
    } catch (...) {
      answer = std::unexpected(fmt::format("command {} failed", found->name));
    }
    deliver(respond, std::move(answer));
    // True says the name was known, not that the command succeeded: a rejected call returns true
    // as well.
    return true;
  }
  start_task(*found, std::move(call), std::move(respond));
  return true;
}

}  // namespace tervox::commands
