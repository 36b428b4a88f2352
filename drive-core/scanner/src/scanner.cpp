#include "tervox/scanner/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "tervox/foundation/unicode.h"
#include "tervox/platform/directory.h"
#include "tervox/subfolders/partition_paths.h"

namespace tervox::scanner {
namespace {

using platform::Directory;
using platform::EntryType;

class Walker {
 public:
  Walker(std::span<const std::string> partitions, ScanVisitor* visitor, ScanDetail detail)
      : visitor_(visitor), partitions_(partitions.begin(), partitions.end()), detail_(detail) {}

  // Walks `dir`, whose entries have the relative prefix `prefix` ("" for the
  // root, else ending in '/'). The folder is listed whole, then its entries
  // are visited in the byte order of the paths they give (a folder's name
  // counts followed by '/'), so the walk meets the files in the order of the
  // finished scan.
  std::expected<void, IoError> walk(Directory& dir, std::string& prefix) {
    std::vector<Listed> listed;
    for (;;) {
      auto item = dir.next();
      if (!item) return std::unexpected(std::move(item).error());
      if (!*item) break;
      listed.push_back(Listed{std::move((*item)->name), (*item)->type, {}});
      Listed& last = listed.back();
      // The order needs to know folders; a file system that does not tell
      // is asked here, once.
      if (last.type == EntryType::Unknown && is_valid_utf8(last.name)) {
        auto st = dir.stat_child(last.name);
        if (st) {
          last.type = st->type;
          last.stat = std::move(*st);
        } else if (st.error().kind() != IoErrorKind::NotFound) {
          return std::unexpected(std::move(st).error());
        }  // else gone since the listing: visit skips it as before
      }
    }
    std::ranges::sort(listed, [](const Listed& a, const Listed& b) { return path_order(a, b); });
    for (Listed& item : listed) {
      const std::string& name = item.name;
      if (!is_valid_utf8(name)) {
        if (auto r = note_link_skipped(dir, prefix, name, item.type); !r) return r;
        note_skipped(prefix, name);
        continue;
      }
      const std::size_t prefix_size = prefix.size();
      prefix += name;
      auto r = visit(dir, prefix, name, item.type, std::move(item.stat));
      prefix.resize(prefix_size);
      if (!r) return r;
    }
    return {};
  }

  std::vector<ScanEntry> entries;
  std::vector<platform::FileMetadata> metadata;  // ScanDetail::Full only
  std::uint64_t total_bytes = 0;
  std::uint64_t skipped_names = 0;
  std::string skipped_example;
  std::vector<std::string> skipped;

 private:
  struct Listed {
    std::string name;
    EntryType type;
    std::optional<platform::EntryStat> stat;  // when the listing had to be asked for the type
  };

  // Byte order of `name`, or of `name` + '/' for a folder (no name holds '/').
  static bool path_order(const Listed& a, const Listed& b) {
    const auto key = [](const Listed& l, std::size_t i) -> int {
      if (i < l.name.size()) return static_cast<unsigned char>(l.name[i]);
      if (i == l.name.size() && l.type == EntryType::Directory) return '/';
      return -1;
    };
    for (std::size_t i = 0;; ++i) {
      const int ka = key(a, i), kb = key(b, i);
      if (ka != kb) return ka < kb;
      if (ka < 0) return false;
    }
  }

  std::expected<void, IoError> visit(Directory& dir, std::string& relative, const std::string& name, EntryType type,
                                     std::optional<platform::EntryStat> stat) {
    if (in_partitions(relative)) return {};
    if (type == EntryType::Symlink) return link(relative);
    if (type == EntryType::Other) return {};
    if (type == EntryType::Unknown) return {};  // gone since the listing
    if (type != EntryType::Directory && !stat) {
      auto s = dir.stat_child(name);
      // A file removed since the listing (a short-lived temporary file) is
      // simply not part of this scan.
      if (!s && s.error().kind() == IoErrorKind::NotFound) return {};
      if (!s) return std::unexpected(std::move(s).error());
      stat = *s;
      type = s->type;
    }
    if (type == EntryType::Directory) {
      if (visitor_ != nullptr) {
        auto r = visitor_->on_step(entries.size(), total_bytes, relative);
        if (!r) return r;
      }
      auto child = dir.open_child(name);
      if (!child) return std::unexpected(std::move(child).error());
      relative.push_back('/');
      return walk(*child, relative);
    }
    if (type == EntryType::Symlink) return link(relative);
    if (type != EntryType::Regular) return {};
    entries.push_back(
        ScanEntry{relative, stat->metadata.size, platform::nanoseconds_since_epoch(stat->metadata.modified)});
    if (detail_ == ScanDetail::Full) metadata.push_back(stat->metadata);
    total_bytes += stat->metadata.size;
    if (visitor_ != nullptr) {
      auto r = visitor_->on_file(entries.back());
      if (!r) return r;
      r = visitor_->on_step(entries.size(), total_bytes, entries.back().relative_path);
      if (!r) return r;
    }
    return {};
  }

  // Exactly the folders the child jobs walk; a sibling differing only in
  // case stays in this job.
  bool in_partitions(std::string_view relative) const { return subfolders::path_in_partitions(partitions_, relative); }

  std::expected<void, IoError> link(std::string_view relative) {
    if (visitor_ == nullptr) return {};
    return visitor_->on_link(relative);
  }

  // A link whose name is not UTF-8 is still a link of the folder.
  std::expected<void, IoError> note_link_skipped(Directory& dir, std::string_view prefix, const std::string& name,
                                                 EntryType type) {
    if (visitor_ == nullptr) return {};
    if (type == EntryType::Unknown) {
      auto s = dir.stat_child(name);
      if (!s) return {};  // gone, or unreadable: the name is skipped either way
      type = s->type;
    }
    if (type != EntryType::Symlink) return {};
    const std::string shown = std::string(prefix) + utf8_lossy(name);
    if (in_partitions(shown)) return {};
    return visitor_->on_link(shown);
  }

  void note_skipped(std::string_view prefix, std::string_view name) {
    skipped.push_back(std::string(prefix) + utf8_lossy(name));
    if (skipped_names++ == 0) skipped_example = skipped.back();
  }

  ScanVisitor* visitor_;
  std::vector<std::string> partitions_;
  ScanDetail detail_;
};

// Sorts the entries by path, and their metadata with them when kept. The
// walk meets them in that order already, so this mostly checks it.
void sort_by_path(std::vector<ScanEntry>& entries, std::vector<platform::FileMetadata>& metadata) {
  if (std::ranges::is_sorted(entries, {}, &ScanEntry::relative_path)) return;
  if (metadata.empty()) {
    std::sort(entries.begin(), entries.end(),
              [](const ScanEntry& a, const ScanEntry& b) { return a.relative_path < b.relative_path; });
    return;
  }
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return entries[a].relative_path < entries[b].relative_path; });
  std::vector<ScanEntry> sorted_entries;
  std::vector<platform::FileMetadata> sorted_metadata;
  sorted_entries.reserve(order.size());
  sorted_metadata.reserve(order.size());
  for (const std::size_t i : order) {
    sorted_entries.push_back(std::move(entries[i]));
    sorted_metadata.push_back(metadata[i]);
  }
  entries = std::move(sorted_entries);
  metadata = std::move(sorted_metadata);
}

std::expected<ScanResult, IoError> scan(const std::filesystem::path& root, std::span<const std::string> partitions,
                                        ScanVisitor* visitor, ScanDetail detail) {
  auto root_stat = platform::stat_no_follow(root);
  if (!root_stat) return std::unexpected(std::move(root_stat).error());
  if (root_stat->type != EntryType::Directory) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, std::string(kNotADirectoryText)));
  }
  auto dir = Directory::open(root);
  if (!dir) return std::unexpected(std::move(dir).error());
  Walker walker(partitions, visitor, detail);
  std::string prefix;
  if (auto r = walker.walk(*dir, prefix); !r) return std::unexpected(std::move(r).error());
  sort_by_path(walker.entries, walker.metadata);
  ScanResult result;
  result.root = root;
  result.entries = std::move(walker.entries);
  result.metadata = std::move(walker.metadata);
  result.total_bytes = walker.total_bytes;
  result.skipped_names = walker.skipped_names;
  result.skipped_example = std::move(walker.skipped_example);
  result.skipped = std::move(walker.skipped);
  return result;
}

class TwoWayVisitor final : public ScanVisitor {
 public:
  TwoWayVisitor(WalkProgress progress, StopCheck stop) : progress_(std::move(progress)), stop_(std::move(stop)) {}
  std::expected<void, IoError> on_file(const ScanEntry&) override { return {}; }
  std::expected<void, IoError> on_step(std::uint64_t entries, std::uint64_t, std::string_view path) override {
    if (progress_) progress_(entries, 0, path);
    if (stop_ && stop_()) return std::unexpected(IoError(IoErrorKind::Interrupted, "stop"));
    return {};
  }

 private:
  WalkProgress progress_;
  StopCheck stop_;
};

}  // namespace

std::expected<ScanResult, IoError> scan_root(const std::filesystem::path& root,
                                             std::span<const std::string> partitions) {
  return scan(root, partitions, nullptr, ScanDetail::SizeAndTime);
}

std::expected<ScanResult, IoError> scan_root_cancellable(const std::filesystem::path& root,
                                                         std::span<const std::string> partitions, ScanVisitor& visitor,
                                                         ScanDetail detail) {
  return scan(root, partitions, &visitor, detail);
}

std::expected<ScanResult, IoError> scan_root_cancellable(const std::filesystem::path& root,
                                                         std::span<const std::string> partitions, WalkProgress progress,
                                                         StopCheck stop) {
  TwoWayVisitor visitor(std::move(progress), std::move(stop));
  return scan(root, partitions, &visitor, ScanDetail::SizeAndTime);
}

std::string skipped_names_text(std::uint64_t count, std::string_view example) {
  return fmt::format("Пропущено файлов с недопустимыми именами (не UTF-8): {}, например «{}»", count,
                     bidi_isolated_path(example));
}

}  // namespace tervox::scanner
