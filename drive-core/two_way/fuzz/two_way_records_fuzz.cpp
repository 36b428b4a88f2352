// Fuzz target of the two-way records: the server state a two-way run reads
// from the service and the baseline entry it stores per file and reads back
// at every run. The first byte picks the record (even: a server state, odd: a
// baseline entry); the rest is the text. Promises checked: both read by the
// strict reader's rules and write back to texts that read back equal
// (tervox/testing/fuzz_support.h), the entry's own writer included; every
// server path that passes the sync path check lies inside the job's folder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tervox/testing/fuzz_scratch.h"
#include "tervox/two_way/local_files.h"
#include "tervox/two_way/records.h"

namespace {

namespace two_way = tervox::two_way;
using tervox::fuzz::broken;

void check_path(std::string_view relative) {
  const auto& root = tervox::fuzz::scratch_folder();
  auto checked = two_way::validate_sync_path(root, relative);
  if (checked && !tervox::fuzz::is_below(*checked, root)) broken("a server path leads out of the job folder", relative);
}

void check_entry(const two_way::SyncEntry& entry) {
  auto written = two_way::write_sync_entry(entry);
  if (!written) broken("an entry read does not write", written.error());
  auto again = two_way::read_sync_entry(*written);
  if (!again || !(*again == entry)) broken("a written entry does not read back equal", *written);
  check_path(entry.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tervox::fuzz::as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto state = tervox::fuzz::read_and_check<two_way::ServerState>(text);
    if (state.has_value() != two_way::read_server_state(text).has_value())
      broken("read_server_state and the record reader disagree", text);
    if (state) {
      for (const auto& entry : state->items) check_entry(entry);
    }
  } else if (auto entry = tervox::fuzz::read_and_check<two_way::SyncEntry>(text)) {
    check_entry(*entry);
  } else if (two_way::read_sync_entry(text)) {
    broken("read_sync_entry reads what the record reader refuses", text);
  }
  return 0;
}
