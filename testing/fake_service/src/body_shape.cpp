/*
 * Alters JSON bodies on purpose, by parsing the text, changing the value and dumping it again.
 * Text that does not parse comes back unchanged, as parsing reports failure through a discarded
 * value and not an exception. The ordered JSON type keeps members in their written order, which
 * both the duplicated first member and the array form rely on.
 */
#include "body_shape.h"

#include <nlohmann/json.hpp>

namespace tervox::fake_service {
namespace {

using Json = nlohmann::ordered_json;

// {"k":v,...} with its first member written twice.
std::string duplicate_first_key(const Json& object) {
  if (object.empty()) return R"({"duplicate":1,"duplicate":1})";
  const auto first = object.begin();
  // Built as text, because a Json object keeps one value per key: {"a":1,"b":2} becomes
  // {"a":1,"a":1,"b":2}.
  const std::string pair = Json(first.key()).dump() + ":" + first.value().dump();
  const std::string rest = object.dump().substr(1);  // everything after "{"
  return "{" + pair + "," + rest;
}

// Drops the names of the outer level only: {"id":7,"tag":{"x":1}} becomes [7,{"x":1}].
Json positional(const Json& record) {
  if (!record.is_object()) return record;
  Json values = Json::array();
  for (const auto& item : record.items()) values.push_back(item.value());
  return values;
}

}  // namespace

std::string reshape_body(const std::string& body, BodyShape shape) {
  switch (shape) {
    case BodyShape::AsIs:
      return body;
    case BodyShape::Empty:
      return {};
    case BodyShape::NotJson:
      return "<html>not json</html>";
    case BodyShape::DuplicateKey:
    case BodyShape::ArrayForm:
      break;
  }
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return body;
  if (shape == BodyShape::DuplicateKey) {
    if (value.is_object()) return duplicate_first_key(value);
    // In a list only the first element gets the repeated member.
    if (value.is_array() && !value.empty() && value[0].is_object()) {
      std::string out = "[" + duplicate_first_key(value[0]);
      for (std::size_t i = 1; i < value.size(); ++i) out += "," + value[i].dump();
      return out + "]";
    }
    return body;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(positional(element));
    return out.dump();
  }
  return positional(value).dump();
}

std::string with_cookie_member(const std::string& body, const std::string& member, const std::string& cookie) {
  Json value = Json::parse(body, nullptr, false);
  if (value.is_object()) {
    value[member] = cookie;
  } else if (value.is_array()) {
    for (Json& element : value) {
      if (element.is_object()) element[member] = cookie;
    }
  } else {
    return body;
  }
  return value.dump();
}

}  // namespace tervox::fake_service
