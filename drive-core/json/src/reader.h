#pragma once
// The record reader's state machine. It is fed JSON events (values, object
// keys, container starts and ends) by a front: the SAX front over text or the
// walk over a built JSON value. Each event carries the byte offset at which
// it ends, so that failures can give their position.
//
// The machine holds one frame per open container: a record in object or array
// form, a list, a map, or a value being skipped. The slot of the next value
// (its type table and where it is stored) follows from the top frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/json/record.h"

namespace tervox::json::detail {

// Containers may nest this deep; one level more fails the read.
inline constexpr std::size_t kMaxDepth = 128;

inline constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

struct Scalar {
  enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Float, String };
  Kind kind = Kind::Null;
  bool flag = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  const std::string* text = nullptr;
};

class Reader {
 public:
  explicit Reader(Slot root) : root_(root) {}

  // Each answers false once the read has failed; `failure()` then holds why.
  bool scalar(const Scalar& value, std::size_t offset);
  bool start(bool object, std::size_t size, std::size_t offset);
  bool key(std::string_view key, std::size_t offset);
  bool end(std::size_t offset);

  // True once the top-level value is complete.
  bool done() const { return done_; }
  std::size_t done_offset() const { return done_offset_; }

  // A failure found by the front (syntax) rather than by the machine.
  void fail(ReadErrorKind kind, std::string message, std::size_t offset);

  const std::optional<ReadError>& failure() const { return failure_; }
  std::size_t failure_offset() const { return failure_offset_; }

 private:
  // Build: a container of an `Any` value being built; `target` is its
  // nlohmann::json, `key` the member that takes the next value.
  enum class FrameKind : std::uint8_t { RecordObject, RecordArray, Sequence, Map, Skip, Build };

  struct Frame {
    Frame(FrameKind k, const Ops* o, void* t, std::size_t s = kUnknownSize) : kind(k), ops(o), target(t), size(s) {}

    FrameKind kind;
    const Ops* ops;
    void* target;
    std::size_t size;                // elements of the array, when the front knows it
    std::uint64_t seen = 0;          // object form: fields that occurred
    std::size_t index = 0;           // array form: the next position; list: elements so far
    std::size_t skip_depth = 0;      // skip: containers open inside the skipped value
    std::ptrdiff_t field = -1;       // object form: the field of the pending or last value
    Slot pending{nullptr, nullptr};  // object form and map: where the next value goes
    std::string key;                 // map: the last key, for failure paths
  };

  bool take_slot(Slot& slot, std::size_t offset);
  // Where the next value of the Build frame `f` goes.
  static nlohmann::json* build_slot(Frame& f);
  bool store(Slot slot, const Scalar& value, std::size_t offset);
  bool type_mismatch(const std::string& found, const Ops& expected, std::size_t offset);
  void finish_value(std::size_t offset);
  std::string path(std::size_t frames, bool include_member) const;
  bool fail_at(ReadErrorKind kind, std::string message, std::size_t offset, std::string where);

  Slot root_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  bool root_taken_ = false;
  bool done_ = false;
  std::size_t done_offset_ = 0;
  std::optional<ReadError> failure_;
  std::size_t failure_offset_ = 0;
};

}  // namespace tervox::json::detail
