// scan_tool generate DIR N   makes a tree of N small files under DIR
//                            (100 folders of 10 subfolders, names and sizes
//                            varying), for the scan comparison
// scan_tool scan DIR         scans DIR and prints "files N bytes B" and the
//                            process's peak resident size "peak_kib K"
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tervox/scanner/scanner.h"

namespace {

int generate(const std::filesystem::path& dir, long n) {
  std::string content(200, 'x');
  for (long i = 0; i < n; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "d%03ld/s%ld/file-%06ld.txt", i % 100, (i / 100) % 10, i);
    const std::filesystem::path p = dir / rel;
    if (i < 1000) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(i % 200));
    if (!out) return 1;
  }
  return 0;
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int scan(const std::filesystem::path& dir) {
  auto r = tervox::scanner::scan_root(dir, {});
  if (!r) {
    std::fprintf(stderr, "scan failed: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("files %zu bytes %llu peak_kib %ld\n", r->entries.size(), static_cast<unsigned long long>(r->total_bytes),
              peak_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::atol(argv[3]));
  if (mode == "scan" && argc == 3) return scan(argv[2]);
  std::fprintf(stderr, "usage: scan_tool generate DIR N | scan DIR\n");
  return 2;
}
