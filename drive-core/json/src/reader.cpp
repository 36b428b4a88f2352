/*
 * Writes a stream of JSON events straight into C++ objects through their type tables, without
 * building a document first. A value event asks `take_slot` for its destination: `scalar` passes
 * that to `store`, while `start` pushes a frame that supplies the slots of the values inside. In
 * an object, `key` has to come before its value, because it prepares the slot that `take_slot`
 * hands out. `end` checks a record for absent fields and pops the frame. The first failure is
 * kept, and from then on the four event methods return false without touching the target.
 */
#include "reader.h"

#include <fmt/format.h>

#include <utility>

namespace tervox::json::detail {
namespace {

std::string expectation(const Ops& ops) {
  if (ops.shape == Shape::Record) return fmt::format("struct {}", ops.expecting);
  return std::string(ops.expecting);
}

// What was found, by its kind alone: the text being read may come from a
// service or a file, and a value of it (a password, a session cookie echoed
// into the wrong field) never reaches a failure text.
std::string found_text(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::Null:
      return "null";
    case Scalar::Kind::Bool:
      return "boolean";
    case Scalar::Kind::Signed:
    case Scalar::Kind::Unsigned:
      return "integer";
    case Scalar::Kind::Float:
      return "floating point";
    case Scalar::Kind::String:
      return "string";
  }
  return {};
}

// "unknown field `x`, expected one of `a`, `b`, `c`", naming the record's keys.
std::string unknown_field(std::string_view key, const RecordMeta& meta) {
  std::string out = fmt::format("unknown field `{}`, ", key);
  if (meta.count == 0) return out + "there are no fields";
  out += "expected ";
  // Two keys read "expected `a` or `b`"; a single key skips both branches and the loop gives just
  // "expected `a`".
  if (meta.count == 2) return out + fmt::format("`{}` or `{}`", meta.fields[0].key, meta.fields[1].key);
  if (meta.count > 2) out += "one of ";
  for (std::size_t i = 0; i < meta.count; ++i) out += fmt::format("{}`{}`", i ? ", " : "", meta.fields[i].key);
  return out;
}

// Text is copied into the result, and a scalar of kind String must have a non-null `text`.
nlohmann::json json_of(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::Null:
      return nullptr;
    case Scalar::Kind::Bool:
      return v.flag;
    case Scalar::Kind::Signed:
      return v.signed_value;
    case Scalar::Kind::Unsigned:
      return v.unsigned_value;
    case Scalar::Kind::Float:
      return v.float_value;
    case Scalar::Kind::String:
      return *v.text;
  }
  return nullptr;
}

// Goes through nested optionals until another shape is found, moving `target` along to what each
// `emplace` returns. Null has to be handled before this call, since the loop emplaces a value at
// every level.
const Ops* unwrap_optional(const Ops* ops, void*& target) {
  while (ops->shape == Shape::Optional) {
    target = ops->emplace(target);
    ops = ops->inner;
  }
  return ops;
}

}  // namespace

void Reader::fail(ReadErrorKind kind, std::string message, std::size_t offset) {
  fail_at(kind, std::move(message), offset, path(stack_.size(), true));
}

// Keeps the first failure only, so a later one cannot replace the cause. The result is always
// false, which lets callers write `return fail_at(...)`.
bool Reader::fail_at(ReadErrorKind kind, std::string message, std::size_t offset, std::string where) {
  if (!failure_) {
    failure_ = ReadError{kind, std::move(message), std::nullopt, std::move(where)};
    failure_offset_ = offset;
  }
  return false;
}

// Joins the position held by each open frame, outermost first. A record at field `items`, a list
// with `index` 3 and a record at field `name` give "items[2].name"; without `include_member` the
// last frame adds nothing and the result is "items[2]". A Skip or Build frame ends the path, so
// failures inside such a value are located at the value itself.
std::string Reader::path(std::size_t frames, bool include_member) const {
  std::string out;
  auto member = [&](std::string_view name) {
    if (!out.empty()) out += '.';
    out += name;
  };
  for (std::size_t i = 0; i < frames && i < stack_.size(); ++i) {
    const Frame& f = stack_[i];
    if (i + 1 == frames && !include_member) break;
    switch (f.kind) {
      case FrameKind::RecordObject:
        if (f.field >= 0) member(f.ops->record->fields[f.field].key);
        break;
      case FrameKind::RecordArray:
        // `index` has already moved past the element being read, hence the minus one; 0 means that
        // no element was taken yet.
        if (f.index > 0) member(f.ops->record->fields[f.index - 1].key);
        break;
      case FrameKind::Sequence:
        if (f.index > 0) out += fmt::format("[{}]", f.index - 1);
        break;
      case FrameKind::Map:
        member(f.key);
        break;
      case FrameKind::Skip:
      case FrameKind::Build:
        return out;
    }
  }
  return out;
}

// Adds a null placeholder to the container and returns its address. The address stays good while a
// nested container is filled, because the parent gets no further element until that child's frame
// is popped.
nlohmann::json* Reader::build_slot(Frame& f) {
  auto& container = *static_cast<nlohmann::json*>(f.target);
  if (container.is_object()) return &container[f.key];
  container.push_back(nullptr);
  return &container.back();
}

// A slot with null `ops` is a valid answer: it means that the value is read and dropped.
bool Reader::take_slot(Slot& slot, std::size_t offset) {
  if (stack_.empty()) {
    // The root slot is given out once. A second top-level value gets the null slot, so it cannot
    // overwrite the first.
    slot = root_taken_ ? Slot{nullptr, nullptr} : root_;
    root_taken_ = true;
    return true;
  }
  Frame& f = stack_.back();
  switch (f.kind) {
    case FrameKind::Skip:
    case FrameKind::Build:  // handled by the callers
      // A scalar inside a skipped container does arrive here, and the null slot makes `scalar`
      // drop it.
      slot = {nullptr, nullptr};
      return true;
    case FrameKind::RecordObject:
    case FrameKind::Map:
      slot = f.pending;
      // Cleared so that one key serves one value.
      f.pending = {nullptr, nullptr};
      return true;
    case FrameKind::RecordArray: {
      const RecordMeta& meta = *f.ops->record;
      if (f.index == meta.count) {
        // A longer positional array: read from text, the rest of the array is
        // trailing; read from a built value, its length is known.
        if (f.size == kUnknownSize)
          return fail_at(ReadErrorKind::TrailingCharacters, "trailing characters", offset, path(stack_.size(), false));
        return fail_at(ReadErrorKind::InvalidLength,
                       fmt::format("invalid length {}, expected fewer elements in array", f.size), offset,
                       path(stack_.size(), false));
      }
      const FieldInfo& field = meta.fields[f.index++];
      slot = {field.ops, field.address(f.target)};
      return true;
    }
    case FrameKind::Sequence:
      slot = {f.ops->inner, f.ops->emplace(f.target)};
      ++f.index;
      return true;
  }
  return true;
}

bool Reader::type_mismatch(const std::string& found, const Ops& expected, std::size_t offset) {
  return fail_at(ReadErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", found, expectation(expected)),
                 offset, path(stack_.size(), true));
}

void Reader::finish_value(std::size_t offset) {
  // Only the first completed top-level value sets the offset; with containers still open this does
  // nothing.
  if (stack_.empty() && !done_) {
    done_ = true;
    done_offset_ = offset;
  }
}

bool Reader::scalar(const Scalar& value, std::size_t offset) {
  if (failure_) return false;
  // Build frames carry no type table, so they are served before `take_slot`. The stack is not
  // empty here, so `finish_value` would have nothing to do.
  if (!stack_.empty() && stack_.back().kind == FrameKind::Build) {
    *build_slot(stack_.back()) = json_of(value);
    return true;
  }
  Slot slot;
  if (!take_slot(slot, offset)) return false;
  if (slot.ops && !store(slot, value, offset)) return false;
  finish_value(offset);
  return true;
}

bool Reader::store(Slot slot, const Scalar& v, std::size_t offset) {
  using K = Scalar::Kind;
  // Tested before unwrapping, which would emplace a value. For an optional inside an optional,
  // null resets the outer one.
  if (slot.ops->shape == Shape::Optional && v.kind == K::Null) {
    slot.ops->reset(slot.target);
    return true;
  }
  void* target = slot.target;
  const Ops& ops = *unwrap_optional(slot.ops, target);
  auto out_of_range = [&] {
    return fail_at(ReadErrorKind::InvalidValue,
                   fmt::format("invalid value: {}, expected {}", found_text(v), ops.expecting), offset,
                   path(stack_.size(), true));
  };
  switch (ops.shape) {
    case Shape::Text:
      if (v.kind != K::String) break;
      // Copied, not moved: the parser keeps its buffer, and its capacity, for the next string.
      ops.set_text(target, *v.text);
      return true;
    case Shape::Flag:
      if (v.kind != K::Bool) break;
      ops.set_flag(target, v.flag);
      return true;
    case Shape::Unsigned:
    case Shape::Signed:
      // The branch and the setter follow the kind of the value, not the shape of the field. With
      // `max` 255, the value 300 fails as out of range.
      if (v.kind == K::Unsigned) {
        if (v.unsigned_value > ops.max) return out_of_range();
        ops.set_unsigned(target, v.unsigned_value);
        return true;
      }
      if (v.kind == K::Signed) {
        // The cast is made for positive values only: -1 would turn into 18446744073709551615 and
        // exceed any smaller `max`. With `min` -128 the value -1 passes, with `min` 0 it fails.
        if (v.signed_value < ops.min || (v.signed_value > 0 && static_cast<std::uint64_t>(v.signed_value) > ops.max))
          return out_of_range();
        ops.set_signed(target, v.signed_value);
        return true;
      }
      // A floating point value ends up here even when it is whole, so 1.0 is a type mismatch for
      // an integer field.
      break;
    case Shape::Float:
      if (v.kind == K::Unsigned) {
        // Integers are accepted for a float, but above 2^53 they may be rounded: 9007199254740993
        // is stored as 9007199254740992.
        ops.set_float(target, static_cast<double>(v.unsigned_value));
      } else if (v.kind == K::Signed) {
        ops.set_float(target, static_cast<double>(v.signed_value));
      } else if (v.kind == K::Float) {
        ops.set_float(target, v.float_value);
      } else {
        break;
      }
      return true;
    case Shape::Any:
      *static_cast<nlohmann::json*>(target) = json_of(v);
      return true;
    default:
      break;
  }
  return type_mismatch(found_text(v), ops, offset);
}

bool Reader::start(bool object, std::size_t size, std::size_t offset) {
  if (failure_) return false;
  // Counted before the skip branch, so skipped containers use up the limit too and the decrement
  // in `end` always has its match. The 128th level is accepted, the 129th fails.
  if (++depth_ > kMaxDepth) return fail_at(ReadErrorKind::RecursionLimit, "recursion limit exceeded", offset, {});
  if (!stack_.empty() && stack_.back().kind == FrameKind::Skip) {
    // Containers inside a skipped value are only counted; the single Skip frame stands for the
    // outermost one.
    ++stack_.back().skip_depth;
    return true;
  }
  auto build = [&](nlohmann::json* container) {
    *container = object ? nlohmann::json::object() : nlohmann::json::array();
    // `emplace_back` may move the frames, so no `Frame&` may be used after it. `container` points
    // into the JSON value, not into the stack, and is unaffected.
    stack_.emplace_back(FrameKind::Build, nullptr, container);
    return true;
  };
  if (!stack_.empty() && stack_.back().kind == FrameKind::Build) return build(build_slot(stack_.back()));
  Slot slot;
  if (!take_slot(slot, offset)) return false;
  if (!slot.ops) {
    stack_.emplace_back(FrameKind::Skip, nullptr, nullptr);
    return true;
  }
  void* target = slot.target;
  const Ops& ops = *unwrap_optional(slot.ops, target);
  if (ops.shape == Shape::Any) return build(static_cast<nlohmann::json*>(target));
  FrameKind kind;
  if (ops.shape == Shape::Record) {
    // A record can be read from either form: by key from an object, by position from an array.
    kind = object ? FrameKind::RecordObject : FrameKind::RecordArray;
  } else if (ops.shape == Shape::Sequence && !object) {
    kind = FrameKind::Sequence;
  } else if (ops.shape == Shape::Map && object) {
    kind = FrameKind::Map;
  } else {
    // The position is that of the opening bracket itself.
    return type_mismatch(object ? "map" : "sequence", ops, offset == 0 ? 0 : offset - 1);
  }
  stack_.emplace_back(kind, &ops, target, size);
  return true;
}

// Needs an open container, since the top frame is read without a check.
bool Reader::key(std::string_view key, std::size_t offset) {
  if (failure_) return false;
  Frame& f = stack_.back();
  if (f.kind == FrameKind::Build) {
    // Checked here because `build_slot` would otherwise return the existing member and its value
    // would be overwritten.
    if (static_cast<const nlohmann::json*>(f.target)->contains(key))
      return fail_at(ReadErrorKind::DuplicateField, fmt::format("duplicate field `{}`", key), offset,
                     path(stack_.size(), true));
    f.key.assign(key);
    return true;
  }
  if (f.kind == FrameKind::Map) {
    f.key.assign(key);
    f.pending = {f.ops->inner, f.ops->emplace_key(f.target, key)};
    return true;
  }
  if (f.kind != FrameKind::RecordObject) return true;
  const RecordMeta& meta = *f.ops->record;
  for (std::size_t i = 0; i < meta.count; ++i) {
    const FieldInfo& field = meta.fields[i];
    if (!field.answers_to(key)) continue;
    void* member = field.address(f.target);
    // Field `i` owns bit `i` of `seen`, for example field 2 has mask 4. The shift is defined only
    // below 64, so a record may have at most 64 fields.
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (f.seen & bit) {
      if (!meta.keep_last_duplicate) {
        // Set before `path` is called, so that the failure points at the repeated field and not at
        // the one read before it.
        f.field = static_cast<std::ptrdiff_t>(i);
        return fail_at(ReadErrorKind::DuplicateField, fmt::format("duplicate field `{}`", field.key), offset,
                       path(stack_.size(), true));
      }
      // The later value then starts from a reset member, not on top of what the earlier one
      // stored.
      field.ops->reset(member);
    }
    f.seen |= bit;
    f.field = static_cast<std::ptrdiff_t>(i);
    f.pending = {field.ops, member};
    return true;
  }
  if (meta.deny_unknown_fields)
    return fail_at(ReadErrorKind::UnknownField, unknown_field(key, meta), offset, path(stack_.size(), false));
  // Forgets the previous field, so the unknown key's value is skipped and no path names the wrong
  // member.
  f.field = -1;
  f.pending = {nullptr, nullptr};
  return true;
}

bool Reader::end(std::size_t offset) {
  if (failure_) return false;
  --depth_;
  Frame& f = stack_.back();
  if (f.kind == FrameKind::Skip && f.skip_depth > 0) {
    --f.skip_depth;
    return true;
  }
  if (f.kind == FrameKind::RecordObject || f.kind == FrameKind::RecordArray) {
    const RecordMeta& meta = *f.ops->record;
    // The frame still remembers the last field read, so its member is left out and the absent
    // field's key is appended: "user" and `id` give "user.id".
    auto at_field = [&](std::size_t i) {
      std::string where = path(stack_.size(), false);
      if (!where.empty()) where += '.';
      where += meta.fields[i].key;
      return where;
    };
    if (f.kind == FrameKind::RecordObject) {
      // Required fields are checked in declared order: the first absent one is reported.
      for (std::size_t i = 0; i < meta.count; ++i) {
        if (!(f.seen & (std::uint64_t{1} << i)) && meta.fields[i].required())
          return fail_at(ReadErrorKind::MissingField, fmt::format("missing field `{}`", meta.fields[i].key), offset,
                         at_field(i));
      }
    } else {
      // Looks at the positions the array did not reach. With three fields, none defaulted, and one
      // element, `i` is 1 and the text says "invalid length 1, expected struct ... with 3
      // elements".
      for (std::size_t i = f.index; i < meta.count; ++i) {
        if (meta.fields[i].defaulted) continue;
        return fail_at(ReadErrorKind::InvalidLength,
                       fmt::format("invalid length {}, expected struct {} with {} element{}", i, meta.name, meta.count,
                                   meta.count == 1 ? "" : "s"),
                       offset, path(stack_.size(), false));
      }
    }
  }
  // Popped only after the checks, which need the frame for their paths, and before `finish_value`,
  // which looks for an empty stack. `f` is dangling from here on.
  stack_.pop_back();
  finish_value(offset);
  return true;
}

}  // namespace tervox::json::detail
