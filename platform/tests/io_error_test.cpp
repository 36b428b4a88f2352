/*
 * Checks an I/O error built from an errno code, around another error object, or from a kind and a
 * message, and that an inner object can be taken out again only by its own type.
 */
#include "tervox/platform/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tervox {
namespace {

// Its `text()` becomes the text of the error wrapped around it, so code 5 must read "inner 5".
struct SampleInner {
  int code;
  std::string text() const { return "inner " + std::to_string(code); }
};

// The kind follows the code; the text is the system's message and the code,
// with nothing before it.
TEST(IoError, KindAndTextFromErrno) {
  // The numbers are Linux's: ECONNRESET has to read 104 here.
  const struct {
    int code;
    IoErrorKind kind;
    const char* text;
  } cases[] = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {ECONNRESET, IoErrorKind::ConnectionReset, "Connection reset by peer (os error 104)"},
      {EPIPE, IoErrorKind::BrokenPipe, "Broken pipe (os error 32)"},
      {ENOSPC, IoErrorKind::StorageFull, "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    const IoError e = IoError::from_errno(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(os_error_text(c.code), c.text);
  }
}

TEST(IoError, CarriesAndRecoversTheInnerError) {
  auto e = IoError::wrapping(IoErrorKind::Other, SampleInner{5});
  EXPECT_EQ(e.text(), "inner 5");
  ASSERT_NE(e.inner_as<SampleInner>(), nullptr);
  EXPECT_EQ(e.inner_as<SampleInner>()->code, 5);
  // Asking for a type other than the stored one gives null, as does asking when nothing is inside.
  EXPECT_EQ(e.inner_as<int>(), nullptr);
  IoError plain(IoErrorKind::Interrupted, "stop");
  EXPECT_FALSE(plain.has_inner());
  EXPECT_EQ(plain.inner_as<SampleInner>(), nullptr);
}

}  // namespace
}  // namespace tervox
