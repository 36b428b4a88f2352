#include "tervox/url/url.h"

#include <gtest/gtest.h>

namespace tervox::url {
namespace {

struct ParseCase {
  const char* input;
  const char* serialized;  // nullptr: the input must be refused
  const char* host = "";
};

// Cases from the rules of the URL Standard for special schemes.
const ParseCase kParseCases[] = {
    {"https://example.com", "https://example.com/", "example.com"},
    {"HTTPS://EXAMPLE.COM/A/B", "https://example.com/A/B", "example.com"},
    {"  https://example.com/ \t", "https://example.com/", "example.com"},
    {"ht\ntps://exa\tmple.com/p\rq", "https://example.com/pq", "example.com"},
    {"https:example.com/x", "https://example.com/x", "example.com"},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b", "example.com"},
    {"https:///example.com", "https://example.com/", "example.com"},
    {"https://example.com:443/", "https://example.com/", "example.com"},
    {"http://example.com:80/", "http://example.com/", "example.com"},
    {"http://example.com:443/", "http://example.com:443/", "example.com"},
    {"https://example.com:0008443/", "https://example.com:8443/", "example.com"},
    {"https://example.com:/", "https://example.com/", "example.com"},
    {"https://example.com:65536/", nullptr},
    {"https://example.com:8a/", nullptr},
    {"https://user:pass@example.com/", "https://user:pass@example.com/", "example.com"},
    {"https://user:@example.com/", "https://user@example.com/", "example.com"},
    {"https://:@example.com/", "https://example.com/", "example.com"},
    {"https://a@b@example.com/", "https://a%40b@example.com/", "example.com"},
    {"https://a b:c:d@example.com/", "https://a%20b:c%3Ad@example.com/", "example.com"},
    {"https://user@/", nullptr},
    {"https:///", nullptr},
    {"https://", nullptr},
    {"https://exa mple.com/", nullptr},
    {"https://exa%20mple.com/", nullptr},
    {"https://exa<mple.com/", nullptr},
    {"https://%41.com/", "https://a.com/", "a.com"},
    {"https://пример.рф/", nullptr},
    // IPv4 literals in every form the standard accepts.
    {"http://127.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://127.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
    {"http://0x/", "http://0.0.0.0/", "0.0.0.0"},
    {"http://256.0.0.1/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://1.2.3.09/", nullptr},
    {"http://4294967296/", nullptr},
    {"http://foo.09/", nullptr},
    {"http://1.2.3.4x/", "http://1.2.3.4x/", "1.2.3.4x"},
    // IPv6 literals, compressed on output.
    {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
    {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]"},
    {"http://[::]/", "http://[::]/", "[::]"},
    {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
    {"http://[1::2::3]/", nullptr},
    {"http://[::1/", nullptr},
    {"http://[::1.2.3]/", nullptr},
    {"http://[::01.2.3.4]/", nullptr},
    {"http://[:1]/", nullptr},
    {"http://[1:]/", nullptr},
    {"http://[g::1]/", nullptr},
    // Paths: dot segments, also percent-encoded, and the path encode set.
    {"https://h/a/./b/../c", "https://h/a/c", "h"},
    {"https://h/a/b/..", "https://h/a/", "h"},
    {"https://h/a/b/.", "https://h/a/b/", "h"},
    {"https://h/a/%2e%2E/b", "https://h/b", "h"},
    {"https://h/a/.%2e/b", "https://h/b", "h"},
    {"https://h/../../x", "https://h/x", "h"},
    {"https://h/a/..b/", "https://h/a/..b/", "h"},
    {"https://h/a b\"<>`{}", "https://h/a%20b%22%3C%3E%60%7B%7D", "h"},
    {"https://h/%zz/100%", "https://h/%zz/100%", "h"},
    {"https://h/ä", "https://h/%C3%A4", "h"},
    {"https://h//x//", "https://h//x//", "h"},
    // Query and fragment: empty ones are present.
    {"https://h?", "https://h/?", "h"},
    {"https://h#", "https://h/#", "h"},
    {"https://h/p?a=1 2&b='#f g", "https://h/p?a=1%202&b=%27#f%20g", "h"},
    {"https://h/p?a#b?c#d", "https://h/p?a#b?c#d", "h"},
    {"https://h/p?`{}", "https://h/p?`{}", "h"},
    {"https://h/p#`", "https://h/p#%60", "h"},
    // Not http or https, or no URL at all.
    {"ftp://example.com/", nullptr},
    {"file:///etc/passwd", nullptr},
    {"example.com", nullptr},
    {"", nullptr},
    {"1http://x/", nullptr},
    {"/api/v1", nullptr},
};

TEST(UrlParse, FollowsTheStandardForSpecialSchemes) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse(c.input);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << parsed->serialize();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->serialize(), c.serialized);
    EXPECT_EQ(parsed->host, c.host);
    // Serialising is idempotent: the written form parses to itself.
    auto again = parse(parsed->serialize());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(UrlParse, SplitsComponents) {
  auto u = parse("https://us%65r:p@ss@Example.COM:8443/a/b?x=1#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "us%65r");
  EXPECT_EQ(u->password, "p%40ss");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  u->strip_query_fragment_credentials();
  EXPECT_EQ(u->serialize(), "https://example.com:8443/a/b");
  EXPECT_EQ(u->effective_port(), 8443);
  EXPECT_EQ(parse("http://h/")->effective_port(), 80);
  EXPECT_EQ(parse("https://h/")->effective_port(), 443);
}

TEST(UrlPathSegment, EncodesEverythingThatCouldLeaveTheSegment) {
  struct Case {
    const char* id;
    const char* encoded;  // nullptr: refused
  };
  const Case cases[] = {
      {"root-1_a.b~c", "root-1_a.b~c"},
      {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},
      {"../x", "..%2Fx"},
      {"x?y=1", "x%3Fy%3D1"},
      {"x#f", "x%23f"},
      {"%2e%2e", "%252e%252e"},
      {"a b", "a%20b"},
      {"ф", "%D1%84"},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto encoded = encode_path_segment(c.id);
    if (c.encoded == nullptr) {
      EXPECT_FALSE(encoded.has_value());
      continue;
    }
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, c.encoded);
    // Placed into a path, the segment stays exactly one segment.
    auto u = parse("https://h/files/" + *encoded + "/tombstone");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->path, "/files/" + *encoded + "/tombstone");
    EXPECT_FALSE(u->query.has_value());
    EXPECT_FALSE(u->fragment.has_value());
  }
}

TEST(UrlFormEncoding, WritesPairsAsFormsDo) {
  EXPECT_EQ(form_urlencode({}), "");
  EXPECT_EQ(form_urlencode({{"area", "plain"}, {"prefix", "a b/c&d=e"}}), "area=plain&prefix=a+b%2Fc%26d%3De");
  EXPECT_EQ(form_urlencode({{"p", "*-._~ä+"}}), "p=*-._%7E%C3%A4%2B");
  EXPECT_EQ(form_urlencode({{"", ""}}), "=");
}

}  // namespace
}  // namespace tervox::url
