// tervox_pack_pages: writes the C++ source of the page table.
//
//   tervox_pack_pages OUTPUT.cpp FILE...
//
// Each FILE is packed under the key "/" + its file name. OUTPUT is replaced
// only when its text changes, so an unchanged page rebuilds nothing.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tervox/page_files/packing.h"

namespace {

std::optional<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tervox_pack_pages OUTPUT.cpp FILE...\n");
    return 2;
  }
  const std::filesystem::path output = argv[1];
  std::vector<tervox::page_files::PageFile> files;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    auto bytes = read_all(path);
    if (!bytes) {
      std::fprintf(stderr, "tervox_pack_pages: cannot read %s\n", path.c_str());
      return 1;
    }
    files.push_back({"/" + path.filename().string(), std::move(*bytes)});
  }
  auto source = tervox::page_files::table_source(std::move(files));
  if (!source) {
    std::fprintf(stderr, "tervox_pack_pages: %s\n", source.error().c_str());
    return 1;
  }
  if (read_all(output) == *source) return 0;
  const std::filesystem::path temporary = output.string() + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *source;
    if (!out.flush()) {
      std::fprintf(stderr, "tervox_pack_pages: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, output, error);
  if (error) {
    std::fprintf(stderr, "tervox_pack_pages: cannot write %s: %s\n", output.c_str(), error.message().c_str());
    return 1;
  }
  return 0;
}
