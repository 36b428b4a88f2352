#include <string_view>

#include "tervox/json/record.h"

namespace tervox::json::detail {

void write_record_object(const RecordMeta& meta, const void* record, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < meta.count; ++i) {
    const FieldInfo& field = meta.fields[i];
    nlohmann::ordered_json value;
    field.ops->write(field.const_address(record), value);
    if (field.omit_none && value.is_null()) continue;
    out.emplace(std::string(field.key), std::move(value));
  }
}

std::expected<std::string, WriteError> dump(const nlohmann::ordered_json& value, int indent) {
  try {
    return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& e) {
    // "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF"
    std::string_view what = e.what();
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    return std::unexpected(WriteError{std::string(what)});
  }
}

}  // namespace tervox::json::detail
