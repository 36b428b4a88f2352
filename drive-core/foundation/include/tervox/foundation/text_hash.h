#pragma once
// Hash containers keyed by text that are searched with a string_view, with
// no string made for the lookup.

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tervox {

// Deliberately not noexcept: the standard library then keeps each key's hash
// in its node (as it does for std::hash of strings), so a lookup compares
// hashes before texts instead of hashing the keys of the nodes it passes.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Texts and table nodes kept together for the life of one table, for tables
// of many short texts read in one go: a few large blocks instead of an
// allocation per text and node, all freed at once. Views into it stay valid
// until it is destroyed; it does not move.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    auto* copy = static_cast<char*>(resource_.allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
  }
  std::pmr::memory_resource* resource() { return &resource_; }

 private:
  std::pmr::monotonic_buffer_resource resource_;
};

// Tables whose keys (and texts) are kept in a TextArena, their nodes too.
template <class T>
using ViewMap = std::pmr::unordered_map<std::string_view, T, TextHash, std::equal_to<>>;
using ViewSet = std::pmr::unordered_set<std::string_view, TextHash, std::equal_to<>>;

// Adds `text` to `set` as a copy kept in `arena`, unless the set holds it
// already; true when it was added.
inline bool insert_kept(ViewSet& set, TextArena& arena, std::string_view text) {
  if (set.contains(text)) return false;
  set.insert(arena.keep(text));
  return true;
}

// A set of texts that keeps its own copies, for one pass over many paths.
class KeptTextSet {
 public:
  // True when `text` was not in the set yet.
  bool insert(std::string_view text) { return insert_kept(texts_, arena_, text); }
  bool contains(std::string_view text) const { return texts_.contains(text); }
  void reserve(std::size_t count) { texts_.reserve(count); }

 private:
  TextArena arena_;
  ViewSet texts_{arena_.resource()};
};

}  // namespace tervox
