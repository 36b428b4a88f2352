// Fuzz target of the container reader.
//
// The first input byte picks a form:
//   even: the rest is a container file as it is (and, separately, a header
//         text for the header reader), so the fuzzer explores the prefix,
//         header and frame parsing up to the first authentication;
//   odd:  the rest is a recipe that the target turns into a container sealed
//         under the target's own key, with fuzzer-chosen frame sizes, length
//         fields, indexes, original_size and truncation, so that the frame
//         loop behind the authentication is explored too.
// Every run checks the reader's promise: on success the destination holds
// exactly original_size bytes (and, for an untampered recipe, the plain
// bytes); on failure neither the destination nor its staging file exists.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/container_builder.h"
#include "tervox/tervox_file/container.h"

namespace {

namespace fs = std::filesystem;
using tervox::tervox_file::testing::Bytes;
using tervox::tervox_file::testing::ContainerSpec;
using tervox::tervox_file::testing::FrameSpec;

const Bytes kMasterKey(32, 0x42);
fs::path g_dir;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "container reader broke its promise: %s\n", what);
  std::abort();
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the recipe of the odd form.
class Recipe {
 public:
  Recipe(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Built {
  Bytes container;
  Bytes plain;    // the concatenated plain bytes of the frames
  bool tampered;  // a length, index, size or cut was altered
};

Built build_from_recipe(const std::uint8_t* data, std::size_t size) {
  Recipe r(data, size);
  ContainerSpec spec;
  spec.master_key = kMasterKey;
  std::uint8_t flags = r.byte();
  spec.version = (flags & 1) ? 2 : 1;
  bool tampered = false;
  Built built;
  for (int frames = 0; !r.empty() && frames < 16; ++frames) {
    std::uint8_t how = r.byte();
    std::size_t length = r.u16() % 2048;
    FrameSpec f = tervox::tervox_file::testing::frame(Bytes(length));
    for (auto& b : f.plain) b = r.byte();
    switch (how % 8) {
      case 1:
        f.plain_length = static_cast<std::uint32_t>(length + 1);
        break;
      case 2:
        f.cipher_length = static_cast<std::uint32_t>(length + 15);
        break;
      case 3:
        f.aad_index = frames + 1;
        break;
      case 4:
        f.plain_length = 8388609;
        break;
      default:
        break;
    }
    // An empty frame is malformed by itself.
    tampered = tampered || length == 0 || (how % 8 >= 1 && how % 8 <= 4);
    built.plain.insert(built.plain.end(), f.plain.begin(), f.plain.end());
    spec.frames.push_back(std::move(f));
  }
  if (flags & 2) {
    spec.original_size = built.plain.size() + (flags & 4 ? 1 : 0) - (flags & 8 && !built.plain.empty() ? 1 : 0);
    tampered = tampered || *spec.original_size != built.plain.size();
  }
  built.container = tervox::tervox_file::testing::build_container(spec);
  if (flags & 16) {
    std::size_t cut = (std::size_t{r.byte()} << 8 | r.byte()) % (built.container.size() + 1);
    tampered = tampered || cut != built.container.size();
    built.container.resize(cut);
  }
  built.tampered = tampered;
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // On tmpfs the reader's flushes to disk cost nothing, which keeps the
  // number of runs per second high.
  std::string pattern =
      fs::is_directory("/dev/shm") ? "/dev/shm/tervox-container-fuzz-XXXXXX" : "/tmp/tervox-container-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) broken("no scratch folder");
  g_dir = pattern;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path container = g_dir / "input.tervox";
  const fs::path out = g_dir / "out.bin";
  const fs::path staging = g_dir / "out.decrypt.tmp";
  Built built;
  bool raw = (data[0] & 1) == 0;
  if (raw) {
    built.container.assign(data + 1, data + size);
    built.tampered = true;
    auto header =
        tervox::tervox_file::parse_read_header(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!header && header.error().text().empty()) broken("empty header error text");
  } else {
    built = build_from_recipe(data + 1, size - 1);
  }
  write_file(container, built.container);
  auto result =
      tervox::tervox_file::decrypt_file(container, out, tervox::tervox_file::MasterKeyView(kMasterKey.data(), 32));
  if (result) {
    if (!fs::exists(out) || fs::file_size(out) != result->size) broken("destination size differs from the result");
    if (!built.tampered && read_file(out) != built.plain) broken("plain bytes differ");
  } else {
    if (result.error().text().empty()) broken("empty error text");
    if (fs::exists(out)) broken("destination left after a failure");
    if (!raw && !built.tampered) broken("untampered container refused");
  }
  if (fs::exists(staging)) broken("staging file left behind");
  std::error_code ec;
  fs::remove(out, ec);
  return 0;
}
