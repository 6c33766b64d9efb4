// The URL reader: absolute URLs split and written back as the browser
// splits http(s) URLs, other schemes by RFC 3986.
#include "platform/web_url.h"

#include <gtest/gtest.h>

#include <string>

namespace kf::platform {
namespace {

TEST(WebUrlTest, SplitsAndWritesBackAsTheBrowserDoes) {
  struct Case {
    std::string text;
    const char* href;  // or the error's message
    const char* host;  // nullptr: the text is refused
    int port;          // -1: none written
  };
  const Case cases[] = {
      // Only the last "@" ends the user-info; the ones before it, and a
      // second ":", are escaped when it is written back.
      {"http://a@public.test:1@127.0.0.1:2/", "http://a%40public.test:1@127.0.0.1:2/", "127.0.0.1",
       2},
      {"http://u:p:q@h.example/", "http://u:p%3Aq@h.example/", "h.example", -1},
      {"http://@h.example/", "http://h.example/", "h.example", -1},
      {"http://:pw@h.example/", "http://:pw@h.example/", "h.example", -1},
      {"http://user:@h.example/", "http://user@h.example/", "h.example", -1},
      {"http://a b\"<@h.example/", "http://a%20b%22%3C@h.example/", "h.example", -1},
      // "\" is "/"; any run of either after the scheme is skipped.
      {"http://127.0.0.1\\@evil.example/", "http://127.0.0.1/@evil.example/", "127.0.0.1", -1},
      {"http:\\\\h.example\\a\\b", "http://h.example/a/b", "h.example", -1},
      {"https:h.example", "https://h.example/", "h.example", -1},
      {"http:///h.example//x", "http://h.example//x", "h.example", -1},
      {"http://h.example?q#f", "http://h.example/?q#f", "h.example", -1},
      {"http://h.example#a?b#c", "http://h.example/#a?b#c", "h.example", -1},
      // A dotted quad in front of more labels is a name; a final empty label
      // is dropped from an address.
      {"http://127.0.0.1.evil.example", "http://127.0.0.1.evil.example/", "127.0.0.1.evil.example",
       -1},
      {"http://127.0.0.1.a/x", "http://127.0.0.1.a/x", "127.0.0.1.a", -1},
      {"http://127.0.0.1.", "http://127.0.0.1/", "127.0.0.1", -1},
      {"http://198.18.0.1.:18415/", "http://198.18.0.1:18415/", "198.18.0.1", 18415},
      {"http://127.0.0.1%2eevil.example/", "http://127.0.0.1.evil.example/",
       "127.0.0.1.evil.example", -1},
      {"http://1.2.3.4.5/", "invalid host", nullptr, -1},
      {"http://1.2.3.256/", "invalid host", nullptr, -1},
      // Ports: the default one is not written back, an empty one is none.
      {"http://h.example:80/", "http://h.example/", "h.example", 80},
      {"http://h.example:080", "http://h.example/", "h.example", 80},
      {"wss://h.example:443/s", "wss://h.example/s", "h.example", 443},
      {"ws://h.example:443/s", "ws://h.example:443/s", "h.example", 443},
      {"http://h.example:/", "http://h.example/", "h.example", -1},
      {"http://h.example:65536/", "invalid URL: port out of range", nullptr, -1},
      {"http://h.example:99999999999999999999/", "invalid URL: port out of range", nullptr, -1},
      {"http://h.example:8o/", "invalid URL: invalid port", nullptr, -1},
      {"http://h.example:1:2/", "invalid URL: invalid port", nullptr, -1},
      {"http://[::1]:3000", "http://[::1]:3000/", "::1", 3000},
      {"http://[0:0::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/", "::ffff:7f00:1", -1},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "1:0:0:2::3", -1},
      {"http://[::1]x/", "invalid host", nullptr, -1},
      {"http://[::1/", "invalid host", nullptr, -1},
      {std::string("http://[::1\0x]/", 15), "invalid host", nullptr, -1},
      // Nothing is a host when the authority is empty.
      {"http://", "invalid URL: empty host", nullptr, -1},
      {"http://user@/x", "invalid URL: empty host", nullptr, -1},
      {"http://:80/", "invalid URL: empty host", nullptr, -1},
      {"http://?x", "invalid URL: empty host", nullptr, -1},
      {"//h.example/", "invalid URL: missing scheme", nullptr, -1},
      {"not a url", "invalid URL: missing scheme", nullptr, -1},
      // Ends trimmed, tabs and line breaks dropped anywhere.
      {" \x01http://h.exa\tmple:8\n0/p\r \x1f", "http://h.example/p", "h.example", 80},
      // Path, query and fragment each escaped with their own set; a "%"
      // already there stays; dot segments resolved, %2e included.
      {"http://h.example/a b/%2e/x/../c^`{}?q 'x\"#f `<>",
       "http://h.example/a%20b/c%5E%60%7B%7D?q%20%27x%22#f%20%60%3C%3E", "h.example", -1},
      {"http://h.example/%41/./x/%2E%2e/y/..", "http://h.example/%41/", "h.example", -1},
      {"http://h.example/caf\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://h.example/caf%C3%A9?%C3%A9#%C3%A9",
       "h.example", -1},
      {"HTTP://B\xC3\x9C"
       "CHER.example/",
       "http://xn--bcher-kva.example/", "xn--bcher-kva.example", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_web_url(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(url) << url->href;
      EXPECT_EQ(url.error().message(), c.href);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->href, c.href);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port ? int{*url->port} : -1, c.port);
    // The written-back URL reads as itself.
    auto again = parse_web_url(url->href);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->href, url->href);
    EXPECT_EQ(again->host, url->host);
  }

  // Other schemes keep their scheme, host and port and get no href.
  auto ftp = parse_web_url("FTP://files.example:21/x");
  ASSERT_TRUE(ftp) << ftp.error().message();
  EXPECT_EQ(ftp->scheme, "ftp");
  EXPECT_EQ(ftp->host, "files.example");
  EXPECT_EQ(ftp->effective_port(), 21);
  EXPECT_EQ(ftp->href, "");
}

}  // namespace
}  // namespace kf::platform
