// tervox-fake-service: runs the service double standalone, for the
// application, its self-test modes and the README's run command.
//
//   tervox-fake-service [--https-port N] [--http-port M] [--state-dir DIR]
//                       [--demo-email EMAIL] [--demo-password PASSWORD]
//
// Seeds one demo account (default "demo@tervox.test" with the password
// "demo-password"; a setting of this double, never of the application) that
// signs in with its password alone and hands out its Master Key through
// Easy Recovery, so encrypted folders work too. With --state-dir, the
// double keeps its files there (the CA certificate "ca.pem", the stored
// contents under "storage/") and writes the file "https_port" with its
// HTTPS port, replaced whole once it serves.
//
// Prints "https_url URL", "http_url URL", "ca_file PATH", "storage_dir PATH"
// and "demo_email EMAIL", one per line, then serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tervox/fake_service/account_security.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/platform/random.h"

namespace {

constexpr std::string_view kDefaultDemoEmail = "demo@tervox.test";
constexpr std::string_view kDefaultDemoPassword = "demo-password";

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
  std::fprintf(stderr,
               "usage: tervox-fake-service [--https-port N] [--http-port M] [--state-dir DIR]\n"
               "                           [--demo-email EMAIL] [--demo-password PASSWORD]\n");
  return 2;
}

// Writes `text` to `path` through a temporary sibling, so a reader sees the
// whole file or none.
bool write_whole(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary = path.string() + ".part";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  tervox::fake_service::Options options;
  std::string demo_email(kDefaultDemoEmail);
  std::string demo_password(kDefaultDemoPassword);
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
    } else if (arg == "--demo-email") {
      demo_email = std::string(value);
    } else if (arg == "--demo-password") {
      demo_password = std::string(value);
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

  const std::string account = (*service)->add_account(demo_email, demo_password);
  tervox::fake_service::AccountSecurity security;
  security.easy_recovery = tervox::fake_service::EasyRecovery::Direct;
  security.master_key.resize(32);
  tervox::platform::fill_random(std::span<unsigned char>(security.master_key));
  (*service)->set_account_security(account, std::move(security));

  const std::filesystem::path state_dir = (*service)->state_dir();
  const std::string https_url = (*service)->https_url();
  const std::string port = https_url.substr(https_url.rfind(':') + 1);
  if (!write_whole(state_dir / "https_port", port + "\n")) {
    std::fprintf(stderr, "tervox-fake-service: cannot write %s\n", (state_dir / "https_port").c_str());
    return 1;
  }
  std::printf("https_url %s\nhttp_url %s\nca_file %s\nstorage_dir %s\ndemo_email %s\n", https_url.c_str(),
              (*service)->http_url().c_str(), (*service)->ca_file().c_str(), (state_dir / "storage").c_str(),
              demo_email.c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
