#pragma once

#include <tervox/fake_service/fault.h>

#include <string>

namespace tervox::fake_service {

// `body` changed as `shape` says. A body that is not JSON is left as it is
// for DuplicateKey and ArrayForm.
std::string reshape_body(const std::string& body, BodyShape shape);

}  // namespace tervox::fake_service
