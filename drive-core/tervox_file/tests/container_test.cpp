/*
 * Runs real files through encrypt_file and decrypt_file and compares results, bytes on disk and
 * error kinds. Plaintext comes from pattern(); containers come from encrypt_file, whose output
 * frames_of() takes apart, or from the builder, whose spec or finished bytes a case can alter.
 * After a call the checks look at the result, the destination's content and often the folder
 * listing, so a staging file left behind counts as a failure. Cases of one table share a folder,
 * so the loops rewrite or remove files between rounds. The last two tests need no files and check
 * header parsing and the key AAD alone.
 */
#include "tervox/tervox_file/container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "container_builder.h"
#include "tervox/tervox_file/file_hash.h"

namespace tervox::tervox_file {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ContainerSpec;

constexpr std::size_t kChunk = kContainerChunkSize;
// Refusals are compared with these texts in full, so changing the wording in the library means
// changing it here too.
constexpr const char* kInvalidText = "Некорректный или повреждённый TERVOX File v1";
constexpr const char* kCryptoText = "Контейнер не зашифрован";

Bytes pattern(std::size_t size, unsigned seed = 7) {
  Bytes b(size);
  // The low byte of i * 131 repeats after 256 bytes; the term i >> 13 varies it from one 8192-byte
  // block to the next. With seed 7 the bytes start 7, 138.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed) ^ (i >> 13));
  return b;
}

void write_bytes(const fs::path& p, const Bytes& b) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // out before the next call opens the file. Opening truncates what was there, and follows a link
  // at that name.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One read of the whole file: a character iterator over the multi-chunk
// fixtures costs seconds under the sanitizers.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code missing;
  const std::uintmax_t size = fs::file_size(p, missing);
  // A file whose size cannot be read gives an empty result instead of an exception, and the error
  // value of file_size is never used as a size.
  Bytes b(missing ? 0 : static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  // Keeps what was really read, so a short read shows up as a shorter vector and not as trailing
  // zeros.
  b.resize(static_cast<std::size_t>(in.gcount()));
  return b;
}

// Big-endian, as the container stores its lengths: 00 10 00 01 gives 1048577. There is no bounds
// check, so the caller must make sure that four bytes are present at that offset.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The frames of a container as (offset, plain_length, cipher_length).
struct FrameAt {
  std::size_t offset;
  std::uint32_t plain_length;
  std::uint32_t cipher_length;
};
std::vector<FrameAt> frames_of(const Bytes& c) {
  std::vector<FrameAt> frames;
  // The first frame follows 8 bytes of magic, 4 bytes of header length and the header itself.
  std::size_t at = 12 + be32(c, 8);
  // Fewer than 8 bytes left cannot hold both lengths and end the walk. The body of a frame is not
  // checked, so a frame cut short after its lengths is still listed.
  while (at + 8 <= c.size()) {
    FrameAt f{at, be32(c, at), be32(c, at + 4)};
    frames.push_back(f);
    // Two 4-byte lengths and a 12-byte nonce make 20, and cipher_length already includes the tag.
    // A frame of 1000 plain bytes has a cipher_length of 1016 and takes 1036.
    at += 20 + f.cipher_length;
  }
  return frames;
}

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    // Leftovers under the same name are removed first, because listing() is compared with exact
    // sets of names.
    dir_ = fs::temp_directory_path() / ("tervox-container-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    key_ = pattern(32, 99);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The length is fixed at 32, so key_ must hold that many bytes; SetUp fills it before a test
  // body runs.
  MasterKeyView key() const { return MasterKeyView(key_.data(), 32); }

  // Names of the files left in the test folder, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before tests compare them
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  Bytes key_;
};

// Sizes around the chunk limit show how the writer splits: an empty source gives no frame at all,
// an exact chunk gives one full frame with no empty one after it, and one byte more gives a second
// frame of length 1.
TEST_F(ContainerTest, RoundTripsAtChunkBoundaries) {
  struct Case {
    std::size_t size;
    std::vector<std::uint32_t> frame_lengths;
  } cases[] = {
      {0, {}}, {1, {1}}, {kChunk, {kChunk}}, {kChunk + 1, {kChunk, 1}}, {3 * kChunk + 5, {kChunk, kChunk, kChunk, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes plain = pattern(c.size);
    write_bytes(dir_ / "source.bin", plain);
    auto info = encrypt_file(dir_ / "source.bin", dir_ / "file.tervox", key());
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->path, dir_ / "file.tervox");
    EXPECT_EQ(info->original_size, c.size);
    EXPECT_EQ(info->stored_size, fs::file_size(dir_ / "file.tervox"));
    EXPECT_EQ(info->sha256, sha256_file(dir_ / "file.tervox").value());

    Bytes container = read_bytes(dir_ / "file.tervox");
    std::vector<std::uint32_t> lengths;
    for (const auto& f : frames_of(container)) {
      lengths.push_back(f.plain_length);
      EXPECT_EQ(f.cipher_length, f.plain_length + 16);
    }
    EXPECT_EQ(lengths, c.frame_lengths);
    std::uint64_t expected_stored = 12 + be32(container, 8);
    // Each frame costs 36 bytes beyond its plaintext: 20 for lengths and nonce, 16 for the tag.
    // The one-byte source is thus stored as 12 + header + 37 bytes.
    for (auto l : c.frame_lengths) expected_stored += 20 + l + 16;
    EXPECT_EQ(info->stored_size, expected_stored);

    auto out = decrypt_file(dir_ / "file.tervox", dir_ / "plain.out", key(), sha256_file(dir_ / "source.bin").value());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->size, c.size);
    EXPECT_EQ(read_bytes(dir_ / "plain.out"), plain);
    // Exactly these names may remain, which also proves that neither direction left its staging
    // file behind.
    EXPECT_EQ(listing(), (std::vector<std::string>{"file.tervox", "plain.out", "source.bin"}));
    // Without this the next round could find the previous plaintext at the destination instead of
    // a newly created file.
    fs::remove(dir_ / "plain.out");
  }
}

TEST_F(ContainerTest, WritesCompactHeaderInFixedKeyOrderWithFreshRandomValues) {
  write_bytes(dir_ / "a.txt", pattern(10));
  ASSERT_TRUE(encrypt_file(dir_ / "a.txt", dir_ / "one.tervox", key()));
  ASSERT_TRUE(encrypt_file(dir_ / "a.txt", dir_ / "two.tervox", key()));
  Bytes one = read_bytes(dir_ / "one.tervox");
  Bytes two = read_bytes(dir_ / "two.tervox");
  ASSERT_EQ(std::string(one.begin(), one.begin() + 8), "TERVOXF1");
  std::string header(one.begin() + 12, one.begin() + 12 + be32(one, 8));
  auto parsed = parse_read_header(header).value();
  // The random values are taken from the parsed header and put back into the expected text, so the
  // comparison pins key order, spacing and number format without knowing those values beforehand.
  EXPECT_EQ(header, std::string("{\"version\":1,\"cipher\":\"AES-256-GCM\",\"chunk_size\":8388608,\"file_id\":\"" +
                                parsed.file_id + "\",\"key_nonce\":\"" + parsed.key_nonce +
                                "\",\"wrapped_file_key\":\"" + parsed.wrapped_file_key + "\",\"original_size\":10}"));
  // Base64 turns 16 bytes into 24 characters and 12 into 16. The wrapped key is 32 bytes plus a
  // 16-byte tag, and those 48 bytes make 64 characters.
  EXPECT_EQ(parsed.file_id.size(), 24u);
  EXPECT_EQ(parsed.key_nonce.size(), 16u);
  EXPECT_EQ(parsed.wrapped_file_key.size(), 64u);
  auto other = parse_read_header(std::string(two.begin() + 12, two.begin() + 12 + be32(two, 8))).value();
  EXPECT_NE(parsed.file_id, other.file_id);
  EXPECT_NE(parsed.key_nonce, other.key_nonce);
  EXPECT_NE(parsed.wrapped_file_key, other.wrapped_file_key);
  // Frame nonces are drawn per frame as well.
  auto f1 = frames_of(one).at(0), f2 = frames_of(two).at(0);
  // Bytes 8 to 19 of a frame are its nonce. The same source and master key were used twice, so
  // equal nonces here would mean that they are not drawn anew.
  EXPECT_FALSE(std::equal(one.begin() + f1.offset + 8, one.begin() + f1.offset + 20, two.begin() + f2.offset + 8));
}

// Only the last extension is replaced, so a.tar.gz keeps its .tar. A leading dot starts a name and
// not an extension, and a trailing dot counts as an empty extension and goes away.
TEST_F(ContainerTest, StagingSiblingReplacesTheExtension) {
  struct Case {
    const char* name;
    const char* staging;
  } cases[] = {
      {"report.pdf", "report.tervox.tmp"}, {"notes", "notes.tervox.tmp"},        {".bashrc", ".bashrc.tervox.tmp"},
      {"a.tar.gz", "a.tar.tervox.tmp"},    {"trailing.", "trailing.tervox.tmp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(staging_sibling(fs::path("/x/y") / c.name, "tervox.tmp"), fs::path("/x/y") / c.staging);
}

// A version-1 container of two frames (8 MiB and 1000 bytes) crafted by the
// test builder, with each case's change applied to its bytes.
class CorruptionTest : public ContainerTest {
 protected:
  // original_size stays unset, so the builder sums the frames to 8389608. The two frames differ in
  // length and seed, which lets a swap or a cut be noticed.
  ContainerSpec spec() const {
    ContainerSpec s;
    s.master_key = key_;
    s.frames = {testing::frame(pattern(kChunk, 1)), testing::frame(pattern(1000, 2))};
    return s;
  }
};

TEST_F(CorruptionTest, EachDamageIsRefusedWithItsTextAndLeavesTheOldDestination) {
  using Edit = std::function<void(Bytes&)>;
  ContainerSpec base = spec();
  const Bytes good = testing::build_container(base);
  const auto frames = frames_of(good);
  const std::size_t header_end = frames[0].offset;
  // The offset is captured by value because the edit runs later, inside the case loop. One flipped
  // bit is the smallest damage possible.
  auto flip = [](std::size_t at) { return Edit([at](Bytes& b) { b[at] ^= 0x01; }); };
  auto cut = [](std::size_t size) { return Edit([size](Bytes& b) { b.resize(size); }); };
  ContainerSpec foreign = spec();
  // Keys, nonces and plaintexts stay equal to those of the first container, so the file_id in the
  // AAD is the one thing that sets the second frame of this container apart.
  foreign.file_id = Bytes(16, 0x44);
  const Bytes other = testing::build_container(foreign);
  const auto other_frames = frames_of(other);

  // The kind tells where damage is noticed. A cut or a surplus that leaves a field incomplete ends
  // as Io, while a cut between frames reads cleanly but gives too few bytes and is Invalid.
  // Changes to sealed bytes, a nonce or the AAD are Crypto. One appended zero is a started length
  // field and so Io; eight of them form two complete zero lengths and are Invalid.
  struct Case {
    const char* name;
    Edit edit;
    ContainerErrorKind kind;
    std::string text;  // empty: checked by kind and prefix only
  } cases[] = {
      {"wrong magic", [](Bytes& b) { b[7] = '3'; }, ContainerErrorKind::Invalid, kInvalidText},
      {"header length too large",
       [](Bytes& b) {
         // The length becomes 0x00100001, or 1048577. The container holds more bytes than that, so
         // the refusal cannot come from running out of data.
         b[8] = 0;
         b[9] = 0x10;
         b[10] = 0;
         b[11] = 1;
       },
       ContainerErrorKind::HeaderTooLarge, "Заголовок TERVOX File слишком большой"},
      {"header length zero", [](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 12, 0); },
       ContainerErrorKind::Serialize, ""},
      {"flipped byte in header JSON syntax", [](Bytes& b) { b[12] = '['; }, ContainerErrorKind::Serialize, ""},
      {"flipped file_id character",
       [&](Bytes& b) { b[12 + std::string(b.begin() + 12, b.end()).find("file_id") + 10] ^= 0x01; },
       ContainerErrorKind::Crypto, kCryptoText},
      {"flipped byte in frame ciphertext", flip(frames[0].offset + 20 + 5000), ContainerErrorKind::Crypto, kCryptoText},
      {"flipped byte in frame nonce", flip(frames[1].offset + 8), ContainerErrorKind::Crypto, kCryptoText},
      {"flipped byte in tag", flip(good.size() - 1), ContainerErrorKind::Crypto, kCryptoText},
      {"plain length changed", flip(frames[1].offset + 3), ContainerErrorKind::Invalid, kInvalidText},
      {"cipher length one short", [&](Bytes& b) { b[frames[1].offset + 7] -= 1; }, ContainerErrorKind::Invalid,
       kInvalidText},
      {"cut at the frame boundary", cut(frames[1].offset), ContainerErrorKind::Invalid, kInvalidText},
      {"cut after the header", cut(header_end), ContainerErrorKind::Invalid, kInvalidText},
      {"cut inside the last frame", cut(good.size() - 1), ContainerErrorKind::Io, ""},
      {"cut inside a frame's lengths", cut(frames[1].offset + 3), ContainerErrorKind::Io, ""},
      {"cut inside the first frame", cut(frames[0].offset + 100), ContainerErrorKind::Io, ""},
      {"cut inside the header", cut(header_end - 5), ContainerErrorKind::Io, ""},
      {"cut inside the prefix", cut(5), ContainerErrorKind::Io, ""},
      {"one zero byte appended", [](Bytes& b) { b.push_back(0); }, ContainerErrorKind::Io, ""},
      {"eight zero bytes appended", [](Bytes& b) { b.insert(b.end(), 8, 0); }, ContainerErrorKind::Invalid,
       kInvalidText},
      {"frames swapped",
       [&](Bytes& b) {
         // Both frames stay intact byte for byte, but each now sits at a position other than the
         // index sealed into its AAD, and this must be refused as Crypto.
         Bytes first(b.begin() + frames[0].offset, b.begin() + frames[1].offset);
         Bytes second(b.begin() + frames[1].offset, b.end());
         b.resize(frames[0].offset);
         b.insert(b.end(), second.begin(), second.end());
         b.insert(b.end(), first.begin(), first.end());
       },
       ContainerErrorKind::Crypto, kCryptoText},
      {"frame from another container",
       [&](Bytes& b) {
         // The foreign frame has the right index, lengths and file key; it fails because its AAD
         // carries the other file_id.
         b.resize(frames[1].offset);
         b.insert(b.end(), other.begin() + other_frames[1].offset, other.end());
       },
       ContainerErrorKind::Crypto, kCryptoText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so damage does not add up from case to case.
    Bytes damaged = good;
    c.edit(damaged);
    write_bytes(dir_ / "damaged.tervox", damaged);
    // The old content makes it visible if a refused container touches the destination: it must
    // read the same afterwards.
    write_bytes(dir_ / "out.bin", Bytes{'o', 'l', 'd'});
    auto result = decrypt_file(dir_ / "damaged.tervox", dir_ / "out.bin", key());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().text(), c.text);
    }
    // The rest of an Io or Serialize message is not pinned; the fixed prefix and the kind are
    // enough here.
    if (c.kind == ContainerErrorKind::Io) {
      EXPECT_TRUE(result.error().text().starts_with("Ошибка файловой системы: "));
    }
    if (c.kind == ContainerErrorKind::Serialize) {
      EXPECT_TRUE(result.error().text().starts_with("Не удалось сериализовать заголовок контейнера: "));
    }
    EXPECT_EQ(read_bytes(dir_ / "out.bin"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"damaged.tervox", "out.bin"}));
  }

  // The undamaged container opens, and a wrong master key is refused.
  write_bytes(dir_ / "good.tervox", good);
  // This success shows that the refusals above came from the edits and not from a builder output
  // that the reader would reject anyway.
  ASSERT_TRUE(decrypt_file(dir_ / "good.tervox", dir_ / "out.bin", key()));
  Bytes wrong = key_;
  wrong[0] ^= 0x80;
  auto refused = decrypt_file(dir_ / "good.tervox", dir_ / "wrong.bin", MasterKeyView(wrong.data(), 32));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kCryptoText);
  EXPECT_FALSE(fs::exists(dir_ / "wrong.bin"));
  // The root folder has no parent in which a staging file could stand, so even a good container
  // and key must end in NoParent.
  auto root = decrypt_file(dir_ / "good.tervox", "/", key());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), ContainerErrorKind::NoParent);
}

TEST_F(CorruptionTest, HeaderValueChecks) {
  ContainerSpec base = spec();
  base.frames = {testing::frame(pattern(50, 3))};
  // Headers written by hand still need a wrapped key that opens under the base spec. Version 1
  // leaves original_size out of the key AAD, so the size plays no part in it.
  const Bytes wrapped = testing::wrapped_key(base);
  const std::string fid = testing::b64(base.file_id), kn = testing::b64(base.key_nonce), wk = testing::b64(wrapped);
  // Values go in as raw text, so a case can write numbers that the field's type could not hold,
  // such as version 256. original_size stays 50, the length of the one frame.
  auto header = [&](std::string version, std::string cipher, std::string chunk, std::string file_id, std::string nonce,
                    std::string wrapped_key, std::string extra = "") {
    return "{\"version\":" + version + ",\"cipher\":\"" + cipher + "\",\"chunk_size\":" + chunk + ",\"file_id\":\"" +
           file_id + "\",\"key_nonce\":\"" + nonce + "\",\"wrapped_file_key\":\"" + wrapped_key +
           "\",\"original_size\":50" + extra + "}";
  };
  // Bad values in well-formed JSON are Invalid, text that does not fit the header's types or
  // repeats a key is Serialize, and a well-formed but wrong wrapped key is Crypto. In the padding
  // case the last character before == becomes B, value 1, whose low four bits should be zero after
  // 16 bytes. The white space case replaces a character, so the length stays 24.
  struct Case {
    const char* name;
    std::string magic;
    std::string header;
    std::optional<ContainerErrorKind> kind;  // none: accepted
  } cases[] = {
      {"as written", "", header("1", "AES-256-GCM", "8388608", fid, kn, wk), std::nullopt},
      {"extra key with nested value", "",
       header("1", "AES-256-GCM", "8388608", fid, kn, wk, ",\"note\":{\"a\":[1,{\"version\":9}]}"), std::nullopt},
      {"keys in another order, white space around", "",
       " \n{\"original_size\":50,\"wrapped_file_key\":\"" + wk + "\",\"key_nonce\":\"" + kn + "\",\"file_id\":\"" +
           fid + "\",\"chunk_size\":8388608,\"cipher\":\"AES-256-GCM\",\"version\":1}\t ",
       std::nullopt},
      {"array form", "", "[1,\"AES-256-GCM\",8388608,\"" + fid + "\",\"" + kn + "\",\"" + wk + "\",50]", std::nullopt},
      {"version 1 under the version-2 magic", "TERVOXF2", header("1", "AES-256-GCM", "8388608", fid, kn, wk),
       ContainerErrorKind::Invalid},
      {"cipher in other case", "", header("1", "aes-256-gcm", "8388608", fid, kn, wk), ContainerErrorKind::Invalid},
      {"half chunk size", "", header("1", "AES-256-GCM", "4194304", fid, kn, wk), ContainerErrorKind::Invalid},
      {"file_id of 15 bytes", "", header("1", "AES-256-GCM", "8388608", testing::b64(Bytes(15, 0x22)), kn, wk),
       ContainerErrorKind::Invalid},
      {"key_nonce of 16 bytes", "", header("1", "AES-256-GCM", "8388608", fid, testing::b64(Bytes(16, 0x33)), wk),
       ContainerErrorKind::Invalid},
      {"non-canonical padding bits", "",
       header("1", "AES-256-GCM", "8388608", fid.substr(0, fid.size() - 3) + "B==", kn, wk),
       ContainerErrorKind::Invalid},
      {"white space inside base64", "",
       header("1", "AES-256-GCM", "8388608", fid.substr(0, 4) + " " + fid.substr(5), kn, wk),
       ContainerErrorKind::Invalid},
      {"wrapped key shorter than a tag", "", header("1", "AES-256-GCM", "8388608", fid, kn, testing::b64(Bytes(12, 1))),
       ContainerErrorKind::Invalid},
      {"wrapped key altered", "", header("1", "AES-256-GCM", "8388608", fid, kn, "A" + wk.substr(1)),
       ContainerErrorKind::Crypto},
      {"version 256", "", header("256", "AES-256-GCM", "8388608", fid, kn, wk), ContainerErrorKind::Serialize},
      {"duplicate key", "", header("1", "AES-256-GCM", "8388608", fid, kn, wk, ",\"version\":1"),
       ContainerErrorKind::Serialize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerSpec s = base;
    s.magic = c.magic;
    // The text replaces the header alone; the frames are still sealed with the file key and
    // file_id of base, so a case changes nothing else but the magic.
    s.header_text = c.header;
    write_bytes(dir_ / "c.tervox", testing::build_container(s));
    auto result = decrypt_file(dir_ / "c.tervox", dir_ / "out.bin", key());
    if (!c.kind) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(read_bytes(dir_ / "out.bin"), pattern(50, 3));
      // Removed so that the check for an absent file in a later refused case is not met by this
      // output.
      fs::remove(dir_ / "out.bin");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.kind) << result.error().text();
      EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
    }
  }
}

TEST_F(CorruptionTest, HeaderOfExactlyTheLimitIsRead) {
  ContainerSpec s = spec();
  s.frames = {testing::frame(pattern(10))};
  std::string h = testing::header_json(1, s.file_id, s.key_nonce, testing::wrapped_key(s), 10);
  // The padding goes in before the closing brace. The 9 subtracted counts the eight characters of
  // ,\"pad\":\" without the backslashes, plus the closing quote, so the header ends up at exactly
  // the limit.
  h.insert(h.size() - 1, ",\"pad\":\"" + std::string(kMaxHeaderLength - h.size() - 9, 'x') + "\"");
  ASSERT_EQ(h.size(), kMaxHeaderLength);
  s.header_text = h;
  write_bytes(dir_ / "c.tervox", testing::build_container(s));
  EXPECT_TRUE(decrypt_file(dir_ / "c.tervox", dir_ / "out.bin", key()));
}

TEST_F(CorruptionTest, VersionTwoBindsOriginalSizeToTheKey) {
  ContainerSpec v2 = spec();
  v2.version = 2;
  write_bytes(dir_ / "v2.tervox", testing::build_container(v2));
  auto opened = decrypt_file(dir_ / "v2.tervox", dir_ / "v2.out", key());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->size, kChunk + 1000u);

  // The same edit of original_size: Crypto before any output in version 2,
  // Invalid after the frames in version 1.
  for (std::uint8_t version : {2, 1}) {
    ContainerSpec edited = spec();
    edited.version = version;
    // The key is wrapped for the true total of 8389608 while the header says 8389607. Version 2
    // has the size in the key AAD and cannot unwrap the key; version 1 ignores this field and
    // notices the difference by counting.
    edited.aad_original_size = kChunk + 1000;
    edited.original_size = kChunk + 999;
    write_bytes(dir_ / "edited.tervox", testing::build_container(edited));
    auto result = decrypt_file(dir_ / "edited.tervox", dir_ / "edited.out", key());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), version == 2 ? ContainerErrorKind::Crypto : ContainerErrorKind::Invalid);
    EXPECT_FALSE(fs::exists(dir_ / "edited.out"));
  }
}

TEST_F(CorruptionTest, VersionOneCutAtFrameBoundaryIsCaughtByTheContentHash) {
  // Dropping the last frame and lowering original_size to match keeps a
  // version-1 container well formed; only the known content hash tells.
  ContainerSpec full = spec();
  write_bytes(dir_ / "full.tervox", testing::build_container(full));
  ASSERT_TRUE(decrypt_file(dir_ / "full.tervox", dir_ / "full.out", key()));
  // The hash is taken from the decrypted plaintext, since the source exists only as frames in
  // memory.
  std::string content_hash = sha256_file(dir_ / "full.out").value();

  ContainerSpec cut = spec();
  // original_size is unset in the spec, so the builder derives 8388608 from the one frame left and
  // the header agrees with the shortened content.
  cut.frames.pop_back();
  write_bytes(dir_ / "cut.tervox", testing::build_container(cut));
  auto refused = decrypt_file(dir_ / "cut.tervox", dir_ / "cut.out", key(), content_hash);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kInvalidText);
  EXPECT_FALSE(fs::exists(dir_ / "cut.out"));
  // The staging file takes the destination's stem, so cut.out is written under cut.decrypt.tmp; a
  // refusal must remove that as well.
  EXPECT_FALSE(fs::exists(dir_ / "cut.decrypt.tmp"));

  // The same hash accepts the full container, so the refusal above was due to the missing frame
  // and not to the hash argument.
  EXPECT_TRUE(decrypt_file(dir_ / "full.tervox", dir_ / "again.out", key(), content_hash));
}

// Mended: the staging file was opened through whatever sat at its name, so a
// link planted there received the plaintext (8 MiB of it even when the
// container was then refused). It is now created exclusively, never through
// a link; the planted name is replaced and its target left alone.
TEST_F(ContainerTest, StagingFilesNeverWriteThroughWhatIsPlantedAtTheirName) {
  // Ten bytes over a chunk give two frames, so damage in the second one is met after a whole chunk
  // has been handled.
  const Bytes plain = pattern(kChunk + 10);
  write_bytes(dir_ / "source.bin", plain);
  ASSERT_TRUE(encrypt_file(dir_ / "source.bin", dir_ / "good.tervox", key()));
  Bytes damaged = read_bytes(dir_ / "good.tervox");
  damaged.back() ^= 1;  // the second frame's tag: refused after the first frame was written
  write_bytes(dir_ / "damaged.tervox", damaged);

  enum class Planted { Symlink, HardLink, Leftover };
  const struct {
    const char* name;
    Planted planted;
    const char* container;  // decrypted to plain.out; none: source.bin encrypted to new.tervox
  } cases[] = {
      {"encrypt, link", Planted::Symlink, nullptr},
      {"decrypt, link", Planted::Symlink, "good.tervox"},
      {"decrypt refused, link", Planted::Symlink, "damaged.tervox"},
      {"decrypt refused, hard link", Planted::HardLink, "damaged.tervox"},
      {"decrypt, leftover of an earlier run", Planted::Leftover, "good.tervox"},
  };
  const Bytes untouched{'k', 'e', 'e', 'p'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Results of the previous round are removed first; fs::remove simply returns false when there
    // is nothing to remove.
    fs::remove(dir_ / "plain.out");
    fs::remove(dir_ / "new.tervox");
    // This must match the name the library derives, or the planted file would not be in its way:
    // plain.out leads to plain.decrypt.tmp, and new.tervox to new.tervox.tmp.
    const fs::path staging = dir_ / (c.container ? "plain.decrypt.tmp" : "new.tervox.tmp");
    write_bytes(dir_ / "victim", untouched);
    if (c.planted == Planted::Symlink) fs::create_symlink(dir_ / "victim", staging);
    if (c.planted == Planted::HardLink) fs::create_hard_link(dir_ / "victim", staging);
    if (c.planted == Planted::Leftover) write_bytes(staging, Bytes(100, 'x'));

    const bool done = c.container ? decrypt_file(dir_ / c.container, dir_ / "plain.out", key()).has_value()
                                  : encrypt_file(dir_ / "source.bin", dir_ / "new.tervox", key()).has_value();
    // The expected outcome is read from the case name, so a case that should fail must have the
    // word refused in it.
    EXPECT_EQ(done, std::string_view(c.name).find("refused") == std::string_view::npos);
    EXPECT_EQ(read_bytes(dir_ / "victim"), untouched);
    // symlink_status looks at the name itself. A plain exists() would follow a link and could
    // report on its target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    if (done && c.container) {
      // If the planted link had been renamed into place, the destination would be a link and
      // reading it would still seem to work.
      EXPECT_FALSE(fs::is_symlink(dir_ / "plain.out"));
      EXPECT_EQ(read_bytes(dir_ / "plain.out"), plain);
    }
  }
}

TEST_F(ContainerTest, WriterFailuresLeaveNoOutput) {
  write_bytes(dir_ / "dest.tervox", Bytes{'o', 'l', 'd'});

  // The destination already exists, so a failure on the source side must leave its old bytes
  // alone; the checks at the end cover this for all the failures here.
  auto missing = encrypt_file(dir_ / "missing.bin", dir_ / "dest.tervox", key());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ContainerErrorKind::Io);
  EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);

  write_bytes(dir_ / "source.bin", pattern(10));
  auto root = encrypt_file(dir_ / "source.bin", "/", key());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(), "У staging-файла отсутствует родительская папка");

  // A source that is no regular file (here a FIFO, which reports size 0 and
  // then delivers bytes, or would block without a writer) is refused before
  // anything is read.
  ASSERT_EQ(::mkfifo((dir_ / "growing").c_str(), 0600), 0);
  auto grown = encrypt_file(dir_ / "growing", dir_ / "dest.tervox", key());
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().io_error()->kind(), IoErrorKind::InvalidInput);

  EXPECT_EQ(read_bytes(dir_ / "dest.tervox"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"dest.tervox", "growing", "source.bin"}));
}

TEST_F(ContainerTest, CreatesMissingParentFoldersAndReplacesOnSuccess) {
  write_bytes(dir_ / "source.bin", pattern(100));
  fs::path dest = dir_ / "a" / "b" / "file.tervox";
  ASSERT_TRUE(encrypt_file(dir_ / "source.bin", dest, key()));
  fs::path plain = dir_ / "c" / "d" / "plain.bin";
  write_bytes(dir_ / "old.bin", Bytes{1});
  ASSERT_TRUE(decrypt_file(dest, plain, key()));
  EXPECT_EQ(read_bytes(plain), pattern(100));
  // Other length and other seed: old bytes left in either destination would show up in the final
  // comparison.
  write_bytes(dir_ / "source.bin", pattern(200, 5));
  ASSERT_TRUE(encrypt_file(dir_ / "source.bin", dest, key()));
  ASSERT_TRUE(decrypt_file(dest, plain, key()));
  EXPECT_EQ(read_bytes(plain), pattern(200, 5));
}

TEST(ReadHeaderTest, JsonReaderErrors) {
  // The seven fields in declaration order, without brackets, so that cases can wrap them or add to
  // them. They take 37 characters, which puts the 6 of the surplus element at column 40, the
  // position its message must name.
  const std::string fields = "1,\"AES-256-GCM\",8388608,\"a\",\"b\",\"c\",5";
  struct Case {
    std::string json;
    std::string contains;  // empty: accepted
  } cases[] = {
      {"[" + fields + "]", ""},
      {"{\"version\":1,\"version\":1}", "duplicate field `version`"},
      {"{\"version\":1,\"cipher\":\"x\",\"chunk_size\":1,\"file_id\":\"\",\"key_nonce\":\"\",\"wrapped_file_key\":"
       "\"\"}",
       "missing field `original_size`"},
      {"[1,\"AES-256-GCM\"]", "invalid length 2, expected struct ReadHeader with 7 elements"},
      {"[" + fields + ",6]", "trailing characters at line 1 column 40"},
      {"\"header\"", "expected struct ReadHeader"},
      {"42", "expected struct ReadHeader"},
      {"null", "expected struct ReadHeader"},
      {"[256,\"AES-256-GCM\",8388608,\"a\",\"b\",\"c\",5]", "expected u8"},
      {"[1,\"AES-256-GCM\",8388608,\"a\",\"b\",\"c\",-5]", "expected u64"},
      {"[1,\"AES-256-GCM\",8388608,\"a\",\"b\",\"c\",5.5]", "expected u64"},
      {"[1,\"AES-256-GCM\",8388608,\"a\",\"b\",\"c\",18446744073709551616]", "expected u64"},
      {"[1,2,8388608,\"a\",\"b\",\"c\",5]", "expected a string"},
      {"[1,\"AES-256-GCM\",[8388608],\"a\",\"b\",\"c\",5]", "expected u64"},
      {"[" + fields + "] x", "trailing characters"},
      {"", "EOF while parsing a value"},
      // Mended: a byte-order mark before the header and a NUL after it (with
      // anything behind the NUL) were taken for nothing.
      {"\xEF\xBB\xBF[" + fields + "]", "expected value at line 1 column 1"},
      {"[" + fields + "]" + std::string(1, '\0') + "{\"version\":2}", "trailing characters"},
      {"[" + fields + "]" + std::string(1, '\0'), "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto h = parse_read_header(c.json);
    if (c.contains.empty()) {
      ASSERT_TRUE(h) << h.error().text();
      // Parsing checks JSON shape and number ranges only: a file_id of \"a\" passes here, although
      // decrypt_file refuses a wrong length later.
      EXPECT_EQ(*h, (ReadHeader{1, "AES-256-GCM", 8388608, "a", "b", "c", 5}));
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().kind(), ContainerErrorKind::Serialize);
      // Only a part of the message is compared, so the text around it may change without breaking
      // the case.
      EXPECT_NE(h.error().text().find(c.contains), std::string::npos) << h.error().text();
    }
  }
}

TEST(FileKeyAadTest, VersionForms) {
  Bytes id(16, 0xab);
  auto v1 = file_key_aad(1, id, 5);
  auto other = file_key_aad(7, id, 5);
  auto v2 = file_key_aad(2, id, 0x0102030405060708ULL);
  // The builder gets size 0 where the library got 5; equal results show that the version 1 form
  // leaves the size out. Version 7 must take that same form.
  EXPECT_EQ(v1, (testing::key_aad(1, id, 0)));
  EXPECT_EQ(other, v1);
  EXPECT_EQ(v1.size(), 35u);
  ASSERT_EQ(v2.size(), 47u);
  // The last 12 bytes are the size in 8 big-endian bytes and then the chunk size 8388608 in 4.
  // With a 19-byte label and the 16-byte id that makes 47; version 1 stops at 35.
  EXPECT_EQ(Bytes(v2.end() - 12, v2.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x80, 0x00, 0x00}));
}

}  // namespace
}  // namespace tervox::tervox_file
