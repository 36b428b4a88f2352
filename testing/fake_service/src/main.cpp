// tervox-fake-service: runs the service double standalone, for the
// application and its self-test modes.
//
//   tervox-fake-service [--https-port N] [--http-port M] [--state-dir DIR]
//
// Prints the two base URLs and the CA file path, one per line, then serves
// until SIGINT or SIGTERM.

#include <tervox/fake_service/fake_service.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<int> parse_port(std::string_view text) {
  int value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

int usage() {
  std::fprintf(stderr, "usage: tervox-fake-service [--https-port N] [--http-port M] [--state-dir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tervox::fake_service::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    if (arg == "--https-port" || arg == "--http-port") {
      const auto port = parse_port(value);
      if (!port) return usage();
      (arg == "--https-port" ? options.https_port : options.http_port) = *port;
    } else if (arg == "--state-dir") {
      options.state_dir = std::string(value);
    } else {
      return usage();
    }
  }

  // Block the stop signals before any server thread starts, so that only
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = tervox::fake_service::FakeService::start(std::move(options));
  if (!service) {
    std::fprintf(stderr, "tervox-fake-service: %s\n", service.error().text().c_str());
    return 1;
  }
  std::printf("https_url %s\nhttp_url %s\nca_file %s\n", (*service)->https_url().c_str(),
              (*service)->http_url().c_str(), (*service)->ca_file().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
