/*
 * States the behaviour shared by all credential stores as tests that use only the public
 * interface. The test binary supplies make_contract_store, so the same cases run against whichever
 * backend it opens. The fixture opens a store under a service name of its own for each test. The
 * cases cover exact bytes, overwriting and removal, separation of names and services, and refused
 * arguments, which must leave stored values alone.
 */
#include "credential_store_contract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tervox::platform {
namespace {

using Bytes = std::vector<unsigned char>;

// Every byte value, NUL and high bytes included, in a length that is no
// multiple of anything interesting.
Bytes all_byte_values(std::size_t size) {
  Bytes out(size);
  // The factor 167 is odd, so 256 consecutive indices give each byte value once; the sequence
  // starts 13, 180, 91.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((i * 167 + 13) & 0xff);
  return out;
}

class CredentialStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the service name, so entries left by one test stay out of
    // another's sight even in a backend that outlives the store object.
    service_ = std::string("com.tervox.drive.pilot.contract-") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    store_ = make_contract_store(service_);
    // A fatal failure in SetUp keeps the test body from running on a null store.
    ASSERT_NE(store_, nullptr);
  }

  // A failed read is recorded as a test failure before it becomes nullopt, so it cannot pass for
  // an absent entry. The message, and with it error(), is evaluated only when the check fails.
  std::optional<Bytes> read(std::string_view entry) {
    auto r = store_->read(entry);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : std::nullopt;
  }

  std::string service_;
  std::shared_ptr<CredentialStore> store_;
};

TEST_F(CredentialStoreContract, ValuesComeBackByteExact) {
  // The first case includes 0xc3 0x28, which is not valid UTF-8, so a store that treats values as
  // text would fail. The empty value must come back as present but empty, which differs from
  // nullopt.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"nul-and-high-bytes", Bytes{0x00, 0xff, 0x80, 0x00, 0x7f, 0xc3, 0x28, 0x00}},
      {"every-byte", all_byte_values(256)},
      {"text", bytes_of("{\"cookies\":{\"tervox_session\":\"абв\"},\"expires\":1}")},
      {"single-nul", Bytes{0x00}},
      {"empty", Bytes{}},
      {"largest", all_byte_values(kMaxCredentialValueSize)},
  };
  // All entries are written before the first is read, so a write that disturbs another entry shows
  // up.
  for (const auto& [entry, value] : cases) {
    ASSERT_TRUE(store_->write(entry, value).has_value()) << entry;
  }
  for (const auto& [entry, value] : cases) {
    EXPECT_EQ(read(entry), value) << entry;
  }
}

TEST_F(CredentialStoreContract, OverwriteRemoveAndMissingEntries) {
  EXPECT_EQ(read("session"), std::nullopt);
  ASSERT_TRUE(store_->write("session", bytes_of("first, the longer value")).has_value());
  // The second value is shorter than the first, so leftover bytes of the old one would be noticed.
  ASSERT_TRUE(store_->write("session", bytes_of("second")).has_value());
  EXPECT_EQ(read("session"), bytes_of("second"));

  ASSERT_TRUE(store_->write("master-key", all_byte_values(32)).has_value());
  ASSERT_TRUE(store_->remove("session").has_value());
  EXPECT_EQ(read("session"), std::nullopt);
  EXPECT_EQ(read("master-key"), all_byte_values(32)) << "removing one entry left another alone";

  EXPECT_TRUE(store_->remove("session").has_value()) << "removing an absent entry succeeds";
  EXPECT_TRUE(store_->remove("never-written").has_value());
}

TEST_F(CredentialStoreContract, EntryNamesAreExactAndServicesSeparate) {
  ASSERT_TRUE(store_->write("session", bytes_of("lower")).has_value());
  ASSERT_TRUE(store_->write("Session", bytes_of("upper")).has_value());
  EXPECT_EQ(read("session"), bytes_of("lower"));
  EXPECT_EQ(read("Session"), bytes_of("upper"));
  EXPECT_EQ(read("session "), std::nullopt);

  // The other name extends this one, which would also expose a store that matches services by
  // prefix.
  auto other = make_contract_store(service_ + ".other");
  auto seen = other->read("session");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, std::nullopt) << "another service name does not see this one's entries";
}

TEST_F(CredentialStoreContract, OverlongValueIsRefusedAndKeepsTheOldOne) {
  ASSERT_TRUE(store_->write("session", bytes_of("old")).has_value());
  // One byte over the limit, 2561; the largest accepted size is covered by
  // ValuesComeBackByteExact.
  auto r = store_->write("session", all_byte_values(kMaxCredentialValueSize + 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CredentialErrorKind::TooLong);
  EXPECT_EQ(r.error().text(), "Attribute 'secret' is longer than platform limit of 2560 chars");
  EXPECT_EQ(read("session"), bytes_of("old"));
}

TEST_F(CredentialStoreContract, NamesTheStoreCannotRepresentAreRefused) {
  using namespace std::string_literals;
  // The s suffix keeps all three characters of "a\0b"; as a plain literal it would become the
  // valid name "a".
  const struct {
    std::string entry;
    std::string text;
  } cases[] = {
      {"", "Attribute entry is invalid: empty"},
      {"a\0b"s, "Attribute entry is invalid: contains NUL"},
      {"\xff\xfe", "Attribute entry is invalid: not valid UTF-8"},
  };
  // If a name were cut at its NUL, the calls below would overwrite or remove this entry, and the
  // last read would notice.
  ASSERT_TRUE(store_->write("a", bytes_of("kept")).has_value());
  for (const auto& c : cases) {
    auto w = store_->write(c.entry, bytes_of("x"));
    ASSERT_FALSE(w.has_value()) << c.text;
    EXPECT_EQ(w.error().text(), c.text);
    auto r = store_->read(c.entry);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    auto d = store_->remove(c.entry);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), c.text);
  }
  EXPECT_EQ(read("a"), bytes_of("kept")) << "\"a\\0b\" must not alias \"a\"";

  // Opening a store with an empty service name succeeds; the error appears at the first operation.
  auto bad_service = make_contract_store("");
  auto r = bad_service->read("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Attribute service is invalid: empty");
}

}  // namespace
}  // namespace tervox::platform
