/*
 * Checks that TERVOX_TRY yields the value on success and otherwise returns the error from the
 * enclosing function, converted to that function's error type.
 */
#include "tervox/foundation/expected.h"

#include <gtest/gtest.h>

#include <string>

namespace tervox {
namespace {

struct WideError {
  WideError(int c) : code(c) {}  // NOLINT: implicit, so TERVOX_TRY converts
  int code;
};

std::expected<int, int> parse(bool ok) {
  if (!ok) return std::unexpected(7);
  return 41;
}

// A success without a value, so TERVOX_TRY must also work as a bare statement.
std::expected<void, int> check(bool ok) {
  if (!ok) return std::unexpected(3);
  return {};
}

// A failing parse returns at once with code 7, before check runs.
std::expected<int, WideError> add_one(bool ok_parse, bool ok_check) {
  int v = TERVOX_TRY(parse(ok_parse));
  TERVOX_TRY(check(ok_check));
  return v + 1;
}

std::expected<std::string, std::string> mapped(bool ok) {
  // The function turns the int error into the caller's string, since no implicit conversion
  // exists.
  int v = TERVOX_TRY_MAP(parse(ok), [](int e) { return "error " + std::to_string(e); });
  return std::to_string(v);
}

TEST(ExpectedTry, PropagatesValuesAndConvertsErrors) {
  EXPECT_EQ(add_one(true, true).value(), 42);
  EXPECT_EQ(add_one(false, true).error().code, 7);
  EXPECT_EQ(add_one(true, false).error().code, 3);
  EXPECT_EQ(mapped(true).value(), "41");
  EXPECT_EQ(mapped(false).error(), "error 7");
}

}  // namespace
}  // namespace tervox
