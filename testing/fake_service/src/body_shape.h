#pragma once

#include <string>

#include "tervox/fake_service/fault.h"

namespace tervox::fake_service {

// `body` changed as `shape` says. A body that is not JSON is left as it is
// for DuplicateKey and ArrayForm.
std::string reshape_body(const std::string& body, BodyShape shape);

// `body` with the member `member` of its JSON object (of every object of its
// JSON list) set to the text `cookie`; a body that is not JSON is left as it is.
std::string with_cookie_member(const std::string& body, const std::string& member, const std::string& cookie);

}  // namespace tervox::fake_service
