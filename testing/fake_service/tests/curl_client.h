#pragma once
// A minimal libcurl client for the double's own tests: one easy handle per
// request, certificate verification always on.

#include <curl/curl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervox::fake_service::testing {

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::string ca_file;  // empty: the system's trust store only
  long timeout_ms = 10000;
};

struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(const std::string& name) const;
};

CurlReply perform(const CurlRequest& request);

}  // namespace tervox::fake_service::testing
