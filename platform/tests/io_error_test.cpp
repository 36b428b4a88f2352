#include "tervox/platform/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tervox {
namespace {

struct SampleInner {
  int code;
  std::string text() const { return "inner " + std::to_string(code); }
};

TEST(IoError, KindsFromErrno) {
  EXPECT_EQ(IoError::from_errno(ENOENT).kind(), IoErrorKind::NotFound);
  EXPECT_EQ(IoError::from_errno(ECONNRESET).kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(IoError::from_errno(EPIPE).kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(IoError::from_errno(ENOSPC, "write").message().rfind("write: ", 0), 0u);
}

TEST(IoError, CarriesAndRecoversTheInnerError) {
  auto e = IoError::wrapping(IoErrorKind::Other, SampleInner{5});
  EXPECT_EQ(e.text(), "inner 5");
  ASSERT_NE(e.inner_as<SampleInner>(), nullptr);
  EXPECT_EQ(e.inner_as<SampleInner>()->code, 5);
  EXPECT_EQ(e.inner_as<int>(), nullptr);
  IoError plain(IoErrorKind::Interrupted, "stop");
  EXPECT_FALSE(plain.has_inner());
  EXPECT_EQ(plain.inner_as<SampleInner>(), nullptr);
}

}  // namespace
}  // namespace tervox
