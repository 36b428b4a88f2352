#pragma once
// Request bodies written from described records.

#include <string>
#include <utility>

#include "tervox/json/record.h"
#include "tervox/http/http.h"

namespace tervox::transport {

// Puts `body` on `request` as compact JSON in its declared member order, with
// Content-Type application/json. A body that cannot be written (a text that is
// not UTF-8) makes the send fail as a builder error, before anything is sent
// and without a retry.
template <class Body>
http::HttpRequest with_json_body(http::HttpRequest request, const Body& body) {
  auto text = json::write_record(body);
  if (!text) {
    request.fail_build(http::HttpError(http::HttpErrorKind::Builder, "request body: " + text.error().text()));
    return request;
  }
  request.json_body(std::move(*text));
  return request;
}

}  // namespace tervox::transport
