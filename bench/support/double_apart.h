#pragma once
// The service double of a comparison program, served by a parent process
// while the measured client runs in a child, so that neither side's threads
// and memory are counted with the other's.

#include <filesystem>
#include <functional>
#include <string>

namespace tervox::bench {

// What the child learns of the double.
struct DoubleApart {
  std::string url;
  std::string ca_file;
  std::string session;  // of the one account
  std::string root_id;  // of its root "Bench" (kind "sync"), when asked for
};

// Forks before either side starts a thread. The parent starts the double
// (its state in `state_dir`) with one account, and a root when `with_root`,
// hands their details to the child and serves until the child ends; the
// child runs `client` and ends with its answer. The answer is the child's
// exit code (1 when it did not exit), or 2 when the double or the child
// could not be started.
int run_against_double_apart(const std::filesystem::path& state_dir, bool with_root,
                             const std::function<int(const DoubleApart&)>& client);

}  // namespace tervox::bench
