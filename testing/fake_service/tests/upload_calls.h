/*
 * Builds storage requests as a signed-in client would send them and hands back the replies for a
 * test to judge. A call starts from request(), or from the inherited post and get_signed_in, then
 * adds its own headers and body and goes out over the service's HTTPS address. Uploads send the
 * bytes unaltered, so the original and stored sizes are equal and one SHA-256 serves as both
 * content and blob hash.
 */
#pragma once
// Uploads, manifest reads and downloads of the double's storage endpoints,
// sent over real HTTPS as a client would send them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/sha256.h"

namespace tervox::fake_service::testing {

// One file of a batch.
struct BatchFile {
  std::string relative_path;
  std::string bytes;
  // The default is drawn anew for a BatchFile built without an id, but a copy keeps the id, so
  // sending the same object twice repeats the operation.
  std::string operation_id = new_random_id();
  // When empty, the manifest carries a JSON null rather than leaving the key out.
  std::optional<std::uint64_t> expected_revision;
};

// The batch body: 8-byte big-endian manifest length, manifest, bodies.
inline std::string batch_body(const std::vector<BatchFile>& files) {
  nlohmann::json items = nlohmann::json::array();
  std::string bodies;
  for (const BatchFile& f : files) {
    // The manifest gives sizes but no offsets, so the bodies must be appended in the same order as
    // the items.
    items.push_back({{"content_hash", sha256_hex(f.bytes)},
                     {"expected_file_id", nullptr},
                     {"expected_revision", f.expected_revision ? nlohmann::json(*f.expected_revision) : nullptr},
                     {"operation_id", f.operation_id},
                     {"original_size", f.bytes.size()},
                     {"relative_path", f.relative_path},
                     {"sha256", sha256_hex(f.bytes)},
                     {"stored_size", f.bytes.size()}});
    bodies += f.bytes;
  }
  const std::string manifest = nlohmann::json{{"files", items}}.dump();
  std::string body;
  // The highest byte goes first: a manifest of 300 bytes (0x012C) gives six zero bytes, then 0x01
  // and 0x2C.
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<char>((manifest.size() >> shift) & 0xFF));
  return body + manifest + bodies;
}

class StorageCalls : public ServiceTest {
 protected:
  // The target is appended as it stands, so callers escape query values with form() first. The
  // header list holds just the cookie of the fixture's session; callers append to it.
  CurlRequest request(const std::string& method, const std::string& target) const {
    CurlRequest r;
    r.method = method;
    r.url = service->https_url() + target;
    r.ca_file = service->ca_file().string();
    r.headers = {"Cookie: " + session.cookie_header()};
    return r;
  }

  // A fast upload of plain bytes.
  CurlReply fast(const std::string& path, const std::string& bytes, const std::string& operation_id,
                 std::optional<std::uint64_t> expected_revision = std::nullopt) {
    CurlRequest r =
        request("POST", "/api/v1/storage/resumable/fast?path=" + form(path) + "&area=plain&section=current");
    const std::string hash = sha256_hex(bytes);
    r.headers.insert(r.headers.end(), {"X-Tervox-Original-Size: " + std::to_string(bytes.size()),
                                       "X-Tervox-Stored-Size: " + std::to_string(bytes.size()),
                                       "X-Tervox-Operation-Id: " + operation_id, "X-Tervox-Content-Sha256: " + hash,
                                       "X-Tervox-Blob-Sha256: " + hash, "Content-Type: application/octet-stream"});
    // Without an expected revision the header is left out altogether, unlike the batch and
    // resumable bodies, which send null.
    if (expected_revision) r.headers.push_back("X-Tervox-Expected-Revision: " + std::to_string(*expected_revision));
    r.body = bytes;
    return perform(r);
  }

  // The root id goes into the query unescaped, so it must hold only characters that are valid
  // there.
  CurlReply batch(const std::string& root_id, const std::vector<BatchFile>& files) {
    CurlRequest r = request("POST", "/api/v1/storage/sync/batch?root_id=" + root_id + "&area=plain&section=current");
    r.headers.insert(r.headers.end(), {"Content-Type: application/octet-stream", "Content-Encoding: identity"});
    r.body = batch_body(files);
    return perform(r);
  }

  // A whole resumable session (start, every chunk, complete); the reply of
  // the completion, or the first failing one.
  CurlReply resumable(const std::string& path, const std::string& bytes, const std::string& operation_id) {
    // The hash covers the whole content, not a chunk, and is announced before any byte is sent.
    const std::string hash = sha256_hex(bytes);
    const nlohmann::ordered_json start{{"path", path},
                                       {"original_size", bytes.size()},
                                       {"stored_size", bytes.size()},
                                       {"area", "plain"},
                                       {"section", "current"},
                                       {"operation_id", operation_id},
                                       {"content_hash", hash},
                                       {"blob_sha256", hash},
                                       {"expected_revision", nullptr},
                                       {"expected_file_id", nullptr}};
    const CurlReply started = post("/api/v1/storage/resumable/start", start);
    if (started.status != 200) return started;
    const auto session_reply = json(started);
    const std::string id = session_reply["upload_id"];
    // The service chooses the chunk size, and it must be above zero or the offset would never
    // advance.
    const std::size_t chunk = session_reply["chunk_size"];
    // With 10 bytes and a chunk size of 4, the offsets 0, 4 and 8 send chunks 0, 1 and 2 of 4, 4
    // and 2 bytes, since substr stops at the end. Empty content sends no chunk and goes straight
    // to the completion.
    for (std::size_t i = 0, offset = 0; offset < bytes.size(); ++i, offset += chunk) {
      CurlRequest put = request("PUT", "/api/v1/storage/resumable/" + id + "/chunk/" + std::to_string(i));
      put.headers.push_back("Content-Type: application/octet-stream");
      put.body = bytes.substr(offset, chunk);
      const CurlReply sent = perform(put);
      if (sent.status != 200) return sent;
    }
    return post("/api/v1/storage/resumable/" + id + "/complete", nlohmann::ordered_json::object());
  }

  // The manifest items of area "plain" under `prefix`.
  nlohmann::ordered_json manifest(const std::string& prefix = "") {
    const CurlReply reply = get_signed_in("/api/v1/storage/manifest?area=plain&prefix=" + form(prefix));
    // A bad status marks the test as failed but does not stop here; the body is still parsed.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json(reply)["items"];
  }

  CurlReply download(const std::string& path, std::optional<std::string> range = std::nullopt,
                     const Session* as = nullptr) {
    CurlRequest r = request("GET", "/api/v1/storage/download?path=" + form(path) + "&area=plain");
    // Replaces the whole list so that only the other session's cookie is sent; it must run before
    // the Range header is appended.
    if (as != nullptr) r.headers = {"Cookie: " + as->cookie_header()};
    if (range) r.headers.push_back("Range: " + *range);
    return perform(r);
  }

  // A fresh operation id is drawn per call, so calling twice makes two separate operations, not a
  // retry of one.
  CurlReply tombstone(const std::string& root_id, const std::string& file_id, std::uint64_t revision) {
    return post("/api/v1/drive/files/" + file_id + "/tombstone",
                {{"expected_revision", revision}, {"operation_id", new_random_id()}, {"root_id", root_id}});
  }

  // Percent-encodes a query value byte by byte, slashes included: "a b/c" becomes "a%20b%2Fc".
  static std::string form(const std::string& text) {
    std::string out;
    // The unsigned type matters: a negative char would be invalid for isalnum and would print as
    // more than two hex digits.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  }
};

}  // namespace tervox::fake_service::testing
