/*
 * Runs one blocking HTTP request through libcurl and gathers its outcome in a CurlReply. perform
 * sets up a fresh easy handle; during the transfer libcurl calls on_body and on_header, which
 * append to the reply behind their user pointer. A failed transfer leaves its error in code,
 * beside whatever had arrived by then.
 */
#include "curl_client.h"

#include <strings.h>

namespace tervox::fake_service::testing {
namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl passes one whole header line per call. A line without a colon, such as "HTTP/1.1 200
// OK", is dropped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    static_cast<CurlReply*>(user)->headers.emplace_back(line.substr(0, colon), line.substr(start));
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

}  // namespace

std::optional<std::string> CurlReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // Header names ignore case; the first match wins.
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

CurlReply perform(const CurlRequest& request) {
  CurlReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (request.body) {
    // libcurl keeps this pointer without copying, so the body must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace tervox::fake_service::testing
