// The probe's lines as the tests read them while the probe may still write.

#include <gtest/gtest.h>

#include <fstream>

#include "tervox/testing/desktop_harness.h"
#include "tervox/testing/scratch_dir.h"

namespace tervox::testing {
namespace {

TEST(ProbeLinesTest, ALineStillBeingWrittenIsNotReadYet) {
  const ScratchDir dir;
  const auto file = dir.path / "page.probe";
  // The temporary stream closes at the end of the statement, so the text is in the file before it
  // is read. The third line stops short of its newline, so two lines count as written.
  std::ofstream(file) << "loaded {\"href\":\"tervox://app/index.html\"}\nscript_done null\nreply {\"half";

  const std::vector<ProbeLine> lines = read_probe_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "loaded");
  EXPECT_EQ(lines[0].detail, "{\"href\":\"tervox://app/index.html\"}");
  EXPECT_EQ(lines[1].kind, "script_done");
  EXPECT_EQ(lines[1].detail, "null");
  EXPECT_FALSE(wait_for_probe(file, "reply", std::chrono::milliseconds(0)).has_value());

  // Appended to the cut text, this completes the line as reply {"half"}, and the same lookup now
  // finds it.
  std::ofstream(file, std::ios::app) << "\"}\n";
  EXPECT_EQ(wait_for_probe(file, "reply", kHangDetector), "{\"half\"}");
}

}  // namespace
}  // namespace tervox::testing
