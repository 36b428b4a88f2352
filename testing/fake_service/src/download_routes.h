#pragma once
// Ranged blob downloads of the service double, shared by every route that
// hands out stored bytes.
//
// A blob reply streams a file of the state folder from disk and carries
//   ETag                  "\"" + SHA-256 of the bytes + "\""
//   X-Tervox-Blob-Sha256  the SHA-256 of the bytes (lower-case hex)
// Without a Range header the answer is 200 with the whole blob. With
// "Range: bytes=N-" (or "bytes=N-M") it is 206 from byte N to the end with
// "Content-Range: bytes N-<last>/<size>", or 416 with
// "Content-Range: bytes */<size>" when N is not below the size. Other Range
// forms are answered 416. Faults change these answers per request (a status
// sequence, a cut after N bytes, a replaced Content-Range, ETag or hash
// header, a ranged request answered as if unranged: fault.h).

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tervox/fake_service/fake_service.h"

namespace tervox::fake_service {

struct BlobReply {
  std::filesystem::path file;  // the stored bytes
  std::uint64_t size = 0;
  std::string sha256;
};

// Opens the blob now (a later replacement does not change this answer) and
// sets the answer on `res`; the body is read from disk while it is sent.
void serve_blob(const RouteCall& call, httplib::Response& res, const BlobReply& blob);

}  // namespace tervox::fake_service
