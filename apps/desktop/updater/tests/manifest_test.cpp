// The manifest's rules (versions, hexadecimal, the signed text, the checks)
// and its fetch from the service double's update channel.

#include "tervox/updater/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "update_fixture.h"

namespace tervox::updater {
namespace {

using namespace testing;

TEST(UpdateVersion, ThreeDecimalNumbersComparedAsNumbers) {
  // Each part is an unsigned 64-bit number with at most one plus sign before its digits.
  // 18446744073709551615 is the largest that fits; one more is refused and does not wrap to 0.
  // White space is not trimmed, not even a final line feed, and a sign without digits is no
  // number.
  const struct {
    const char* text;
    std::optional<VersionTriple> parsed;
  } cases[] = {
      {"1.0.0", VersionTriple{1, 0, 0}},
      {"+1.0.0", VersionTriple{1, 0, 0}},
      {"0.7.10", VersionTriple{0, 7, 10}},
      {"1.+2.+3", VersionTriple{1, 2, 3}},
      {"18446744073709551615.0.0", VersionTriple{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"1.0.0-beta", std::nullopt},
      {"1..0", std::nullopt},
      {" 1.0.0", std::nullopt},
      {"1.0.0 ", std::nullopt},
      {"1.0.0\n", std::nullopt},
      {"", std::nullopt},
      {"+.0.0", std::nullopt},
      {"++1.0.0", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"1.0.x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_version(c.text);
    if (c.parsed) {
      EXPECT_EQ(parsed, *c.parsed) << c.text;
    } else {
      EXPECT_EQ(parsed.error().text(), kBadVersionText) << c.text;
    }
  }
  // The first differing part decides: 0.6.99 is older than 0.7.7 because 6 is below 7, whatever
  // follows. 0.7.10 is newer because 10 is above 7, although it would sort lower as text. An equal
  // version is not newer.
  const struct {
    const char* version;
    bool newer;
  } newer[] = {{"0.7.7", false}, {"0.7.6", false}, {"0.6.99", false}, {"0.7.8", true},
               {"0.8.0", true},  {"1.0.0", true},  {"0.7.10", true},  {"+0.7.8", true}};
  for (const auto& c : newer) EXPECT_EQ(is_newer_version(c.version, "0.7.7"), c.newer) << c.version;
}

TEST(UpdateHex, DigitsOfEitherCaseBetweenUnicodeWhiteSpace) {
  using Bytes = std::vector<unsigned char>;
  EXPECT_EQ(decode_hex("0aFf10"), (Bytes{0x0a, 0xff, 0x10}));
  EXPECT_EQ(decode_hex(" 0a\r\n"), (Bytes{0x0a}));
  // In UTF-8 these spaces take two or three bytes each, so the trimming has to work on whole
  // characters and not on single bytes.
  EXPECT_EQ(decode_hex("\u00a0\u30000a\u2029"), (Bytes{0x0a}));  // no-break, ideographic and paragraph spaces
  // Empty text is zero bytes and no error. An absent signature therefore passes the decoding and
  // is refused only by the signature check.
  EXPECT_EQ(decode_hex(""), Bytes{});
  // White space is allowed around the digits but not between them. The two accented letters make
  // four bytes, an even length, so they fail as digits and not by the count. A `0x` prefix is not
  // skipped either.
  for (const char* bad : {"0", "0g", "0 a", "\u00e9\u00e9", "0x0a"}) {
    EXPECT_EQ(decode_hex(bad).error().text(), kBadSignatureText) << bad;
  }
}

TEST(UpdateSignedText, FourLinesAfterTheHeaderEachEndingInALineFeed) {
  // Half of the hash is upper case to show that the signed text holds it in lower case. The
  // signature field takes no part in the text, as it cannot cover itself.
  const Manifest m{"0.7.8", std::string(32, 'A') + std::string(32, 'b'), 1048576,
                   "https://h/downloads/TERVOX-Drive.exe", "ignored"};
  EXPECT_EQ(update_signing_message(m), "TERVOX-SYNC-UPDATE-V1\n0.7.8\n" + std::string(64 - 32, 'a') +
                                           std::string(32, 'b') + "\n1048576\nhttps://h/downloads/TERVOX-Drive.exe\n");
}

// Every check of `validate_manifest`, on mutations of one good manifest.
TEST(UpdateManifestChecks, EachFieldIsCheckedInOrderAndTheSignatureCoversTheText) {
  const TestSigningKey key;
  const TestSigningKey other_key;
  const std::string base = "https://drive.example.test";
  UpdaterConfig config;
  config.base_url = base;
  // The key's text goes through the same decoding as a signature, so a line ending after it, as in
  // a key read from a file, does no harm.
  config.signing_key = key.public_hex() + "\r\n";
  const std::string bytes = program_bytes(kMinProgramBytes, 1);
  const Manifest good = signed_manifest(key, base, "0.7.8", bytes);
  // Signs the changed manifest again. The signature is then right for the new text, and a refusal
  // can only come from the changed field's own rule.
  auto resign = [&](Manifest& m) { m.signature = key.sign_hex(update_signing_message(m)); };

  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::optional<std::string_view> error;  // none: valid
  };
  // A signature is 64 bytes, written as 128 digits. Text that cannot be decoded, such as 127
  // digits or a `z`, gives the bad-signature error. Text that decodes to the wrong length, 126
  // digits for 63 bytes or 130 for 65, is refused like a signature that does not match.
  const std::vector<Case> cases = {
      {"as published", [](Manifest&) {}, std::nullopt},
      {"version of two parts",
       [&](Manifest& m) {
         m.version = "1.0";
         resign(m);
       },
       kBadVersionText},
      {"trailing slash",
       [&](Manifest& m) {
         // The address has to match the expected one exactly: a slash, other letter case, a query
         // or another host is refused even under a good signature.
         m.download_url += "/";
         resign(m);
       },
       kBadManifestText},
      {"upper-case letters",
       [&](Manifest& m) {
         m.download_url = base + "/downloads/TERVOX-DRIVE.EXE";
         resign(m);
       },
       kBadManifestText},
      {"added query",
       [&](Manifest& m) {
         m.download_url += "?v=1";
         resign(m);
       },
       kBadManifestText},
      {"another host",
       [&](Manifest& m) {
         m.download_url = "https://elsewhere.test/downloads/TERVOX-Drive.exe";
         resign(m);
       },
       kBadManifestText},
      {"short hash",
       [&](Manifest& m) {
         // Leaves 63 digits, one short of a SHA-256 in hexadecimal.
         m.exe_sha256.pop_back();
         resign(m);
       },
       kBadManifestText},
      {"hash not hexadecimal",
       [&](Manifest& m) {
         m.exe_sha256[0] = 'g';
         resign(m);
       },
       kBadManifestText},
      {"upper-case hash, signed over its lower case",
       [&](Manifest& m) {
         // Not signed again on purpose: the signed text lowers the hash, so the old signature
         // still covers it.
         for (char& c : m.exe_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       std::nullopt},
      {"upper-case hash, signed over the upper case",
       [&](Manifest& m) {
         for (char& c : m.exe_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The text is put together by hand, because `update_signing_message` would lower the hash
         // and the signature would then be valid.
         m.signature = key.sign_hex("TERVOX-SYNC-UPDATE-V1\n" + m.version + "\n" + m.exe_sha256 + "\n" +
                                    std::to_string(m.exe_bytes) + "\n" + m.download_url + "\n");
       },
       kSignatureRefusedText},
      {"1 MiB",
       [&](Manifest& m) {
         // Both limits are inclusive: 1'048'576 is 2^20 and 67'108'864 is 64 times that. The two
         // cases after them are one byte outside and are refused, although they are signed
         // correctly.
         m.exe_bytes = 1'048'576;
         resign(m);
       },
       std::nullopt},
      {"64 MiB",
       [&](Manifest& m) {
         m.exe_bytes = 67'108'864;
         resign(m);
       },
       std::nullopt},
      {"below 1 MiB",
       [&](Manifest& m) {
         m.exe_bytes = 1'048'575;
         resign(m);
       },
       kBadManifestText},
      {"above 64 MiB",
       [&](Manifest& m) {
         m.exe_bytes = 67'108'865;
         resign(m);
       },
       kBadManifestText},
      {"no signature", [](Manifest& m) { m.signature.clear(); }, kSignatureRefusedText},
      {"signature with a line feed", [](Manifest& m) { m.signature += "\n"; }, std::nullopt},
      {"signature between spaces", [](Manifest& m) { m.signature = "  " + m.signature + " "; }, std::nullopt},
      {"signature of odd length", [](Manifest& m) { m.signature.pop_back(); }, kBadSignatureText},
      {"signature not hexadecimal", [](Manifest& m) { m.signature[5] = 'z'; }, kBadSignatureText},
      {"signature of 63 bytes", [](Manifest& m) { m.signature.resize(126); }, kSignatureRefusedText},
      {"signature of 65 bytes", [](Manifest& m) { m.signature += "00"; }, kSignatureRefusedText},
      {"signature over another version",
       [&](Manifest& m) {
         // The signature is genuine and by the right key, but for the text with 0.7.7. It must not
         // carry over to a manifest that names 0.7.8.
         Manifest older = m;
         older.version = "0.7.7";
         m.signature = key.sign_hex(update_signing_message(older));
       },
       kSignatureRefusedText},
      {"another size after signing", [](Manifest& m) { m.exe_bytes += 1; }, kSignatureRefusedText},
      {"signed by another key", [&](Manifest& m) { m.signature = other_key.sign_hex(update_signing_message(m)); },
       kSignatureRefusedText},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so one case's change cannot affect the next.
    Manifest m = good;
    c.change(m);
    const auto valid = validate_manifest(m, config);
    if (c.error) {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().text(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error();
    }
  }

  // The built-in key's text is decoded at every check.
  config.signing_key = "not hexadecimal";
  EXPECT_EQ(validate_manifest(good, config).error().text(), kBadSignatureText);
  // Dropping two digits leaves valid hexadecimal for a key that is one byte short. It decodes, and
  // the failure shows up as a refused signature.
  config.signing_key = key.public_hex().substr(2);
  EXPECT_EQ(validate_manifest(good, config).error().text(), kSignatureRefusedText);
  // The application's own key and the setting that replaces it.
  ::setenv(std::string(kSigningKeySetting).c_str(), key.public_hex().c_str(), 1);
  // The environment is read at each call of `from_settings`, so setting and then clearing the
  // variable changes the key within one process.
  EXPECT_EQ(UpdaterConfig::from_settings().signing_key, key.public_hex());
  ::unsetenv(std::string(kSigningKeySetting).c_str());
  EXPECT_EQ(UpdaterConfig::from_settings().signing_key, kBuiltInSigningKey);
  // Guards the constant itself: a slip in its text would otherwise show only when a real manifest
  // is refused.
  EXPECT_EQ(decode_hex(kBuiltInSigningKey)->size(), 32u);
}

class CheckForUpdateTest : public UpdateTest {};

TEST_F(CheckForUpdateTest, OnlyANewerSignedVersionIsAnUpdate) {
  const std::string bytes = program_bytes(kMinProgramBytes, 2);
  const struct {
    const char* version;
    bool update;
  } cases[] = {{"0.7.7", false}, {"0.7.6", false}, {"0.7.8", true}, {"0.8.0", true}, {"1.0.0", true}, {"0.7.10", true}};
  for (const auto& c : cases) {
    const Manifest published = publish(c.version, bytes);
    const auto checked = check_for_update(config());
    ASSERT_TRUE(checked.has_value()) << c.version << ": " << checked.error();
    if (c.update) {
      // The result has two layers: an error when the check failed, and otherwise an optional that
      // is empty when the published version is not newer.
      EXPECT_EQ(*checked, published) << c.version;
    } else {
      EXPECT_FALSE(checked->has_value()) << c.version;
    }
  }
  // Asked with the time in whole seconds, nothing else sent.
  const auto asked = service_->requests_to("GET", std::string(kManifestPath));
  ASSERT_EQ(asked.size(), std::size(cases));
  // The fixture's clock in whole seconds, 1767225600000 ms divided by 1000.
  EXPECT_EQ(asked[0].query, "t=1767225600");
  EXPECT_FALSE(asked[0].header("User-Agent").has_value());
  EXPECT_FALSE(asked[0].header("Cookie").has_value());
  // Checking reads only the manifest; the program itself is not downloaded.
  EXPECT_EQ(program_downloads(), 0u);

  // A newer manifest that fails a check is an error, and so is an older one.
  for (const char* version : {"0.7.8", "0.7.6"}) {
    Manifest forged = manifest_for(version, bytes);
    // Changed after signing, so the signature no longer fits. For 0.7.6 this shows that validation
    // comes before the comparison of versions; the other way round, the answer would be "no
    // update".
    forged.exe_bytes += 1;
    service_->publish_update_manifest(manifest_text(forged));
    EXPECT_EQ(check_for_update(config()).error().text(), kSignatureRefusedText) << version;
  }
}

TEST_F(CheckForUpdateTest, TheBodyIsOneManifestOfAtMost64KiB) {
  const Manifest m = manifest_for("0.7.8", program_bytes(kMinProgramBytes, 3));
  const std::string text = manifest_text(m);
  // The same five fields without their keys, so their order alone tells which is which.
  const std::string array = "[\"" + m.version + "\",\"" + m.exe_sha256 + "\"," + std::to_string(m.exe_bytes) + ",\"" +
                            m.download_url + "\",\"" + m.signature + "\"]";
  // `substr(1)` drops the opening brace of the good text, so its own `version` follows the one put
  // in front. Even two equal values are refused.
  const std::string repeated = "{\"version\":\"0.7.8\"," + text.substr(1);
  auto with_size = [&](const std::string& value) {
    std::string changed = text;
    // The old value is taken to end at the next comma, so this relies on `exe_bytes` not being the
    // last member of the object.
    const std::size_t at = changed.find("\"exe_bytes\":");
    changed.replace(at, changed.find(',', at) - at, "\"exe_bytes\":" + value);
    return changed;
  };
  // Padded inside the object with spaces, to exactly `size` bytes.
  auto padded = [&](std::size_t size) { return "{" + std::string(size - text.size(), ' ') + text.substr(1); };
  // For a text of n bytes, `padded` joins one brace, size - n spaces and the remaining n - 1
  // bytes, exactly `size` in total. The size must be at least n, or the unsigned subtraction
  // wraps. Spaces there are valid JSON, so only the length can cause a refusal: 65536 bytes pass
  // and 65537 do not.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string_view> error;
  } cases[] = {
      {"object", text, std::nullopt},
      {"positional array", array, std::nullopt},
      {"with a line feed after it", text + "\n", std::nullopt},
      {"with other text after it", text + "x", kUnreadableManifestText},
      {"a key twice", repeated, kUnreadableManifestText},
      {"without a required key", "{\"version\":\"0.7.8\"}", kUnreadableManifestText},
      {"a size that is text", with_size("\"1048576\""), kUnreadableManifestText},
      {"a negative size", with_size("-1"), kUnreadableManifestText},
      {"a size with a fraction", with_size("1048576.0"), kUnreadableManifestText},
      {"not JSON", "<html>", kUnreadableManifestText},
      {"65536 bytes", padded(65'536), std::nullopt},
      {"65537 bytes", padded(65'537), kManifestTooLargeText},
      {"a megabyte", padded(1 << 20), kManifestTooLargeText},
  };
  for (const auto& c : cases) {
    service_->publish_update_manifest(c.body);
    const auto checked = check_for_update(config());
    if (c.error) {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().text(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
      // Every accepted form has to give the same manifest, the array as well as the padded object.
      EXPECT_EQ(*checked, m) << c.name;
    }
  }
}

TEST_F(CheckForUpdateTest, FailuresOfTheRequestNameTheCheck) {
  const Manifest m = publish("0.7.8", program_bytes(kMinProgramBytes, 4));
  // The manifest's own address with the query of the fixed clock, so the redirect leads back to
  // the very request that it answers.
  const std::string url = service_->https_url() + std::string(kManifestPath) + "?t=1767225600";
  using fake_service::Fault;
  const struct {
    const char* name;
    Fault fault;
    std::string error;
  } cases[] = {
      {"404", Fault::reply(404), "Проверка обновления: не найдено на сервере (HTTP 404)"},
      {"503", Fault::reply(503), "Проверка обновления: сервер временно недоступен (HTTP 503)"},
      {"redirect loop", Fault::redirect(url).forever(),
       "Проверка обновления: сервер перенаправил запрос по недопустимому адресу"},
  };
  for (const auto& c : cases) {
    service_->clear_faults();
    service_->inject("GET", std::string(kManifestPath), c.fault);
    EXPECT_EQ(check_for_update(config()).error().text(), c.error) << c.name;
  }
  // The last case's redirect was set to stay for good and would otherwise still answer the
  // requests below.
  service_->clear_faults();
  service_->clear_requests();
  service_->inject("GET", std::string(kManifestPath), Fault::drop_connection());
  EXPECT_EQ(check_for_update(config()).error().text(), "Проверка обновления: связь с сервером прервана");

  // Redirects that end at the manifest are followed.
  service_->add_route("GET", "/mirror/latest.json",
                      [text = manifest_text(m)](const fake_service::RouteCall&, httplib::Response& res) {
                        res.set_content(text, "application/json");
                      });
  // A path without a host, resolved against the service's own address. The route serves the text
  // published above, so following it gives the same manifest.
  service_->inject("GET", std::string(kManifestPath), Fault::redirect("/mirror/latest.json"));
  EXPECT_EQ(check_for_update(config()).value(), std::optional<Manifest>(m));
  // A body cut short is the read's own failure, without the prefix.
  service_->inject("GET", std::string(kManifestPath), Fault::real().cut_after_bytes(20));
  // The response has begun by the time the connection ends, so the failure belongs to reading the
  // body and not to making the request.
  const auto cut = check_for_update(config());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), http::kBodyFailureText);
}

}  // namespace
}  // namespace tervox::updater
