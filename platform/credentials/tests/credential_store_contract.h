#pragma once
// What every credential store backend must do. The contract tests in
// credential_store_contract.cpp run against the store that the test binary's
// make_contract_store() opens.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/platform/credential_store.h"

namespace tervox::platform {

// The bytes of `text`, as the stores take and answer values.
inline std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A store for `service`, empty of entries of that service.
std::shared_ptr<CredentialStore> make_contract_store(std::string service);

}  // namespace tervox::platform
