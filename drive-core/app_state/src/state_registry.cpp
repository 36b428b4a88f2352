/*
 * Supplies the registry's readable type names and its two answers to a lookup that found nothing:
 * an abort with a message, or a text for the caller.
 */
#include "tervox/app_state/state_registry.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tervox::app_state {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  // A name that cannot be demangled is still reported, in its raw form.
  if (status != 0 || !name) return type.name();
  return name.get();
}

void unregistered_state(const std::string& type_name) {
  std::fprintf(stderr, "state() called before manage() for %s\n", type_name.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string unregistered_state_text(std::string_view parameter, std::string_view command) {
  return fmt::format("state `{}` of command `{}` was not registered before the command was used", parameter, command);
}

}  // namespace tervox::app_state
