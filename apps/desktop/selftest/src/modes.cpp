/*
 * Gives these mode entry points one shared answer: each ignores its arguments, does no work and
 * returns the failure text "not built yet", which callers handle like any other failed mode.
 */
#include "tervox/selftest/modes.h"

namespace tervox::selftest {

namespace {
ModeResult not_built() { return std::unexpected(std::string("not built yet")); }
}  // namespace

ModeResult run_secret_probe(const std::filesystem::path&, bool) { return not_built(); }
ModeResult run_web_history_check(const std::filesystem::path&, bool) { return not_built(); }
ModeResult start_current_baseline(const std::filesystem::path&) { return not_built(); }
ModeResult verify_current_profile(const std::filesystem::path&) { return not_built(); }
ModeResult diagnose_projects_manifest(const std::filesystem::path&) { return not_built(); }

}  // namespace tervox::selftest
