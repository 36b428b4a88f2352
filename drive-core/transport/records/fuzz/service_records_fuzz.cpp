// Fuzz target of the strict record reader with every record the service
// answers the storage and drive calls with. The first byte picks the record
// (its value modulo the number of records, in the order of kReaders), the
// rest is the reply body. Every read checks the reader's and the writer's
// promises (tervox/testing/fuzz_support.h).

#include <array>
#include <cstddef>
#include <cstdint>

#include "tervox/testing/fuzz_support.h"
#include "tervox/transport/service_records.h"

namespace {

using namespace tervox::transport;
using tervox::fuzz::read_and_check;

using Reader = void (*)(std::string_view);

template <class T>
void read(std::string_view body) {
  read_and_check<T>(body);
}

constexpr std::array<Reader, 9> kReaders = {
    &read<ServerRootList>, &read<ManifestResponse>,    &read<DeviceResponse>,
    &read<RootResponse>,   &read<BatchUploadResponse>, &read<StartUploadResponse>,
    &read<UploadReceipt>,  &read<SnapshotResponse>,    &read<FileVersionsResponse>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kReaders[data[0] % kReaders.size()](tervox::fuzz::as_text(data + 1, size - 1));
  return 0;
}
