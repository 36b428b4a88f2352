/*
 * Checks the folder tests on plain strings, without files or a store. One table runs each path
 * through both the exact and the case-blind list test, so a row shows where the two differ; a
 * second test covers the strict forms, which refuse the folder itself.
 */
#include "tervox/subfolders/partition_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tervox/foundation/unicode.h"

namespace tervox::subfolders {
namespace {

struct PartitionCase {
  std::vector<std::string> partitions;
  std::string path;
  bool inside_exact;   // what a partition leaves out of its parent job
  bool inside_folded;  // job paths compared with each other
};

TEST(PartitionPathsTest, ContentsAreExactJobPathsFoldCaseByFullUnicode) {
  const PartitionCase cases[] = {
      {{"Docs"}, "Docs", true, true},
      {{"Docs"}, "docs", false, true},
      {{"Docs"}, "Docs/a/b.txt", true, true},
      {{"Docs"}, "docs/a/b.txt", false, true},
      {{"Docs"}, "Docs2/x", false, false},
      {{"Docs"}, "Doc", false, false},
      {{"Docs"}, "Docs/", true, true},
      {{"ФОТО"}, "фото/лето.jpg", false, true},
      {{"Фото"}, "Фото/лето.jpg", true, true},
      {{"ΟΔΟΣ"}, "οδος/x", false, true},  // final sigma on both sides
      {{"a/b"}, "a", false, false},
      {{"x", "a/B"}, "a/B/c", true, true},
      {{"x", "a/B"}, "A/b/c", false, true},
      {{}, "anything", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_in_partitions(c.partitions, c.path), c.inside_exact) << c.path;
    // The path is folded first, as job_path_in_partitions requires of its caller.
    EXPECT_EQ(job_path_in_partitions(c.partitions, fold_case(c.path)), c.inside_folded) << c.path;
  }
}

TEST(PartitionPathsTest, StrictlyUnderExcludesTheFolderItself) {
  EXPECT_FALSE(partition_strictly_holds("Фото", "Фото"));
  EXPECT_TRUE(partition_strictly_holds("Фото/a", "Фото"));
  EXPECT_FALSE(partition_strictly_holds("фото/a", "Фото"));
  // The two are equal once folded, so the path is no longer than the folder.
  EXPECT_FALSE(path_strictly_under("Фото", "фото"));
  EXPECT_TRUE(path_strictly_under("Фото/a", "фото"));
  EXPECT_TRUE(path_at_or_under("Фото", "фото"));
  // The folder is a prefix of the path, but a letter follows it instead of '/', so the longer name
  // counts as another folder.
  EXPECT_FALSE(path_strictly_under("фотоальбом/a", "фото"));
}

}  // namespace
}  // namespace tervox::subfolders
