#include "tervox/subfolders/partition_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervox::subfolders {
namespace {

TEST(PartitionPathsTest, AtOrUnderIgnoresCaseByFullUnicode) {
  struct Case {
    std::vector<std::string> partitions;
    std::string path;
    bool inside;
  } cases[] = {
      {{"Docs"}, "docs", true}, {{"Docs"}, "docs/a/b.txt", true}, {{"Docs"}, "docs2/x", false},
      {{"Docs"}, "doc", false}, {{"Docs"}, "Docs/", true},        {{"ФОТО"}, "фото/лето.jpg", true},
      {{"Фото"}, "ФОТО", true}, {{"ΟΔΟΣ"}, "οδος/x", true},  // final sigma on both sides
      {{"a/b"}, "a", false},    {{"x", "a/B"}, "A/b/c", true},    {{}, "anything", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_partitions(c.partitions, c.path), c.inside) << c.path;
}

TEST(PartitionPathsTest, StrictlyUnderExcludesTheFolderItself) {
  EXPECT_FALSE(path_strictly_under("Фото", "фото"));
  EXPECT_TRUE(path_strictly_under("Фото/a", "фото"));
  EXPECT_TRUE(path_at_or_under("Фото", "фото"));
  EXPECT_FALSE(path_strictly_under("фотоальбом/a", "фото"));
}

}  // namespace
}  // namespace tervox::subfolders
