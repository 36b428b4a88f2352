/*
 * Checks that ModuleError carries a lower layer's error upwards with its type and text intact. The
 * helpers form three layers: read_disk fails with a DiskError, low adds refusals given as plain
 * text, and high adds a NetError. TERVOX_TRY converts the error at each step up. The tests then
 * ask for the error by type with get and for its words with text or error_text.
 */
#include "tervox/foundation/error_text.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "tervox/foundation/expected.h"

namespace tervox {
namespace {

struct DiskError {
  int code;
  std::string text() const { return "disk " + std::to_string(code); }
};
// Answers its text by reference while DiskError builds one by value, so ModuleError has to cope
// with both.
struct NetError {
  const std::string& text() const { return message; }
  std::string message;
};

using LowError = ModuleError<DiskError>;
using HighError = ModuleError<DiskError, NetError>;

std::expected<int, DiskError> read_disk(int code) {
  if (code != 0) return std::unexpected(DiskError{code});
  return 1;
}

// refuse is looked at before the disk is read, so it wins over a nonzero code. The plain string
// becomes the Refusal alternative.
std::expected<int, LowError> low(int code, bool refuse) {
  if (refuse) return std::unexpected(std::string("Папка занята"));
  return TERVOX_TRY(read_disk(code)) + 1;
}

// Its error type is a bare std::string, so high has to turn it into a HighError on the way
// through.
std::expected<int, std::string> unconverted(bool fail) {
  if (fail) return std::unexpected(std::string("Локальная база занята"));
  return 0;
}

// The checks run in the order text, net, then low with refuse before code, so the first one set
// decides the error.
std::expected<int, HighError> high(int code, bool refuse, bool net, bool text) {
  TERVOX_TRY(unconverted(text));
  if (net) return std::unexpected(NetError{"нет связи"});
  return TERVOX_TRY(low(code, refuse)) + 1;
}

TEST(ModuleError, KeepsTheLowerErrorsTypeThroughEveryLayer) {
  auto disk = high(5, false, false, false);
  ASSERT_FALSE(disk);
  ASSERT_NE(disk.error().get<DiskError>(), nullptr);
  EXPECT_EQ(disk.error().get<DiskError>()->code, 5);
  EXPECT_EQ(disk.error().get<Refusal>(), nullptr);
  EXPECT_EQ(error_text(disk.error()), "disk 5");
  // read_disk gives 1, and low and high add 1 each.
  EXPECT_EQ(high(0, false, false, false).value(), 3);
}

TEST(ModuleError, AnswersTheTextOfEachAlternative) {
  struct Case {
    int code;
    bool refuse, net, text;
    const char* expected;
  };
  // Each case sets one cause only, so the expected text can come from one layer alone.
  for (const Case& c :
       {Case{7, false, false, false, "disk 7"}, Case{0, true, false, false, "Папка занята"},
        Case{0, false, true, false, "нет связи"}, Case{0, false, false, true, "Локальная база занята"}}) {
    auto r = high(c.code, c.refuse, c.net, c.text);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().text(), c.expected);
  }
  EXPECT_NE(high(0, true, false, false).error().get<Refusal>(), nullptr);
  EXPECT_NE(high(0, false, true, false).error().get<NetError>(), nullptr);
}

TEST(ErrorText, APlainTextStandsForItself) {
  EXPECT_EQ(error_text(std::string("Очередь недоступна")), "Очередь недоступна");
  EXPECT_EQ(error_text(DiskError{2}), "disk 2");
  // std::string has no text member, so error_text must treat it separately.
  static_assert(HasText<HighError> && HasText<Refusal> && !HasText<std::string>);
  // A ModuleError of alternatives this one lacks does not convert.
  static_assert(!std::is_constructible_v<LowError, HighError>);
  // Widening works because HighError has every alternative of LowError.
  static_assert(std::is_constructible_v<HighError, LowError>);
}

}  // namespace
}  // namespace tervox
