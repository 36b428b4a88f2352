#pragma once
// What the service double records of every request it receives.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervox::fake_service {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
  std::string scheme;  // "https" or "http"
  std::string method;
  std::string target;                // the request target exactly as sent ("/api/v1/x?a=1")
  std::string path;                  // the target's path, percent-decoded
  std::string raw_path;              // the target's path as sent
  std::optional<std::string> query;  // the raw text after "?" (empty for a lone "?"); none without "?"
  Pairs query_pairs;                 // the query form-decoded, in order, repeats kept
  // Header names and values as received. The HTTP library keeps headers sorted
  // by name (case-insensitively); repeats of one name keep their arrival order.
  Pairs headers;
  std::string body;

  // First value of the header `name` (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the header `name`, in order.
  std::vector<std::string> header_values(std::string_view name) const;
  // First value of the query pair `name` (exact), or none.
  std::optional<std::string> query_value(std::string_view name) const;
};

}  // namespace tervox::fake_service
