/*
 * Checks the path cut and the three manifest selections on literal data, without a service or
 * store. A table covers `relative_remote_path` first, since the selections rest on it. The
 * selection tests then build small manifests with `item` and compare whole result vectors, so
 * order and duplicates count too.
 */
#include "tervox/remote_paths/remote_paths.h"

#include <gtest/gtest.h>

namespace tervox::remote_paths {
namespace {

using transport::ManifestItem;

ManifestItem item(std::string path, std::optional<std::string> file_id = std::nullopt,
                  std::optional<std::uint64_t> revision = std::nullopt) {
  ManifestItem out;
  out.path = std::move(path);
  out.file_id = std::move(file_id);
  out.revision = revision;
  return out;
}

TEST(RelativeRemotePathTest, CutsBelowTheRootExactly) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> rel;
  };
  // Outer slashes do not matter, so "/Docs/" and "Docs/" give the empty text, while the doubled
  // slash in "Docs//a" survives as "/a". "Documents/a" shares only leading letters with "Docs" and
  // lies outside. An empty root holds nothing but itself.
  const Case cases[] = {
      {"Docs", "Docs", ""},
      {"/Docs/", "Docs/", ""},
      {"Docs", "/Docs/a/b.txt/", "a/b.txt"},
      {"Docs", "Docs//a", "/a"},
      {"Docs", "Documents/a", std::nullopt},
      {"Docs", "docs/a", std::nullopt},
      {"Docs/a", "Docs", std::nullopt},
      {"", "", ""},
      {"///", "", ""},
      {"", "a", std::nullopt},
      {"Фото", "Фото/Лето/1.jpg", "Лето/1.jpg"},
      {"Docs", "Docs\\a", std::nullopt},
      {"Do\\cs", "Do\\cs/a\\b", "a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    EXPECT_EQ(relative_remote_path(c.root, c.path), c.rel);
  }
}

TEST(ManifestSelectionsTest, OutsidePartitionsKeepsWantedFilesOutsideSubfolders) {
  const std::vector<ManifestItem> items = {item("Docs"),           item("/Docs/a.txt"), item("Docs/Sub/b.txt"),
                                           item("Docs/sub/c.txt"), item("Other/a.txt"), item("Docs/a.txt")};
  const std::vector<std::string> partitions = {"Sub"};
  // The root and the partition's file are wanted on purpose: only the exclusions can then keep
  // them out.
  const std::set<std::string> wanted = {"", "a.txt", "Sub/b.txt", "sub/c.txt"};
  // The root itself and the partition's file are never selected; a sibling
  // differing in case is not in the partition; duplicates stay.
  EXPECT_EQ(outside_partitions_filter("Docs", partitions, wanted, items),
            (std::vector<std::string>{"/Docs/a.txt", "Docs/sub/c.txt", "Docs/a.txt"}));
  EXPECT_TRUE(outside_partitions_filter("Docs", partitions, {}, items).empty());
}

TEST(ManifestSelectionsTest, UnderRootMatchesRequestsCutBelowTheSameRoot) {
  const std::vector<ManifestItem> items = {item("Docs/a.txt"), item("Docs/b.txt"), item("Other/a.txt"),
                                           item("Docs/a.txt")};
  // "Other/b.txt" and the bare "b.txt" lie outside "Docs", so "Docs/b.txt" stays unselected
  // although its relative path looks the same.
  const std::vector<std::string> requested = {"/Docs/a.txt/", "Other/b.txt", "b.txt"};
  EXPECT_EQ(under_root_filter("Docs", requested, items), (std::vector<std::string>{"a.txt", "a.txt"}));
  EXPECT_TRUE(under_root_filter("Docs", {}, items).empty());
}

TEST(ManifestSelectionsTest, RelativeUnderRootNeedsFileIdAndRevision) {
  // "Docs/b" lacks a revision, "Docs/c" lacks an id, and "Other/d" has both but lies outside the
  // root.
  const std::vector<ManifestItem> items = {item("Docs", "f0", 3), item("Docs/a", "f1", 1),
                                           item("Docs/b", "f2", std::nullopt), item("Docs/c", std::nullopt, 4),
                                           item("Other/d", "f5", 2)};
  EXPECT_EQ(relative_under_root("Docs", items), (std::vector<RemoteFileRef>{{"", "f0", 3}, {"a", "f1", 1}}));
}

}  // namespace
}  // namespace tervox::remote_paths
