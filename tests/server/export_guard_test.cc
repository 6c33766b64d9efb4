// The export URL guard with a resolver of our own that connects nowhere:
// the scheme, name and address refusals, the normalised destination, the
// address classes and the pinned client's settings.
#include "server/export_guard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kf::server {
namespace {

// Checks the guard's verdicts and the client's settings without opening a connection. FakeResolver
// answers from a fixed table and logs what it was asked, so a test sees both the verdict and
// whether a name was looked up at all. check_export_url turns a URL into a target or an error,
// build_export_client turns a target into a client whose settings are read but never used to send,
// and is_refused_export_address is also tried alone at the edges of its ranges. Each URL case gets
// a fresh resolver, which keeps the logs apart.
constexpr const char* kInternal = "Refusing to export to an internal host (SSRF protection)";
// Given when an address is refused, whether it was written in the URL or came from a lookup; the
// text above is for names refused as written.
constexpr const char* kPrivate =
    "Refusing to export to a private, loopback, or link-local address (SSRF protection)";

platform::SocketAddress address(const std::string& ip, std::uint16_t port = 0) {
  const bool v6 = ip.find(':') != std::string::npos;
  auto parsed =
      platform::parse_socket_address((v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port));
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not compile
  // in a function that returns one.
  EXPECT_TRUE(parsed) << ip;
  return parsed ? *parsed : platform::SocketAddress{};
}

// A resolver over a fixed table that records every lookup.
struct FakeResolver {
  // A name that is absent makes the lookup fail, while a name with an empty list resolves to
  // nothing; the guard words these two refusals differently.
  std::map<std::string, std::vector<std::string>> table;
  // Entries have the form host:port, such as "example.com:443", so the default port chosen for the
  // scheme is checked too.
  std::vector<std::string> lookups;

  // The returned function points back at this object, which must therefore outlive it and stay
  // where it is.
  ExportResolver fn() {
    return [this](const std::string& host,
                  std::uint16_t port) -> Result<std::vector<platform::SocketAddress>> {
      // Logged before the table is searched, so failed lookups are recorded as well.
      lookups.push_back(host + ":" + std::to_string(port));
      auto it = table.find(host);
      if (it == table.end()) return fail("Name or service not known");
      std::vector<platform::SocketAddress> out;
      // Each address takes the port that was asked for, as a real lookup for host and port would
      // give it.
      for (const auto& ip : it->second) out.push_back(address(ip, port));
      return out;
    };
  }
};

FakeResolver standard_resolver() {
  return FakeResolver{{{"example.com", {"93.184.216.34"}},
                       {"localhost.example", {"93.184.216.35"}},
                       {"xn--bcher-kva.example", {"93.184.216.36"}},
                       {"mixed.example", {"8.8.8.8", "10.0.0.1"}},
                       {"mapped-private.example", {"::ffff:10.0.0.5"}},
                       {"mapped-public.example", {"::ffff:8.8.8.8"}},
                       {"nat64-private.example", {"64:ff9b::a00:1"}},
                       {"nat64-public.example", {"64:ff9b::808:808"}},
                       {"v6.example", {"2606:2800:220:1::1", "93.184.216.34"}},
                       {"empty.example", {}}},
                      {}};
}

TEST(ExportGuardTest, RefusalsAndTheLookupsTheyMake) {
  struct Case {
    const char* url;
    const char* message;  // nullptr: accepted
    const char* lookup;   // the one lookup expected, nullptr: none
  };
  const Case cases[] = {
      {"ftp://example.com/", "Unsupported URL scheme 'ftp' (only http/https allowed)", nullptr},
      {"not a url", "Invalid URL: ", nullptr},
      {"http://example.com:99999/", "Invalid URL: port out of range", nullptr},
      // Any run of slashes after the scheme leads to the host, as in the
      // browser; an empty host is no URL.
      {"http:///path", "Cannot resolve host 'path'", "path:80"},
      {"http://", "Invalid URL: empty host", nullptr},
      {"HTTPS://EXAMPLE.COM/x", nullptr, "example.com:443"},
      // Internal names are refused on their text, before any lookup.
      {"http://LOCALHOST/", kInternal, nullptr},
      {"http://a.localhost:8080/", kInternal, nullptr},
      {"https://svc.internal/hook", kInternal, nullptr},
      {"http://localhost./", kInternal, nullptr},
      {"http://svc.internal.:8080/", kInternal, nullptr},
      {"http://localhost.example/", nullptr, "localhost.example:80"},
      // IPv4 literals are their own address; the numeric forms are read first.
      {"http://127.0.0.1/", kPrivate, nullptr},
      {"http://10.1.2.3/", kPrivate, nullptr},
      {"http://172.31.255.255/", kPrivate, nullptr},
      {"http://192.168.1.1/", kPrivate, nullptr},
      {"http://169.254.169.254/latest", kPrivate, nullptr},
      {"http://100.64.0.1/", kPrivate, nullptr},
      {"http://0.0.0.0/", kPrivate, nullptr},
      {"http://2130706433/", kPrivate, nullptr},
      {"http://0x7f.1/", kPrivate, nullptr},
      {"http://172.32.0.1/", nullptr, nullptr},
      {"http://100.128.0.1/", nullptr, nullptr},
      {"http://198.18.0.1/", nullptr, nullptr},
      {"http://224.0.0.1/", nullptr, nullptr},
      {"http://0.0.0.1/", nullptr, nullptr},
      // Every answer counts: one private address refuses the name.
      {"http://mixed.example/", kPrivate, "mixed.example:80"},
      {"http://mapped-private.example/", kPrivate, "mapped-private.example:80"},
      {"http://mapped-public.example/", nullptr, "mapped-public.example:80"},
      {"http://nat64-private.example/", kPrivate, "nat64-private.example:80"},
      {"http://nat64-public.example/", nullptr, "nat64-public.example:80"},
      {"http://empty.example/", "Host 'empty.example' did not resolve", "empty.example:80"},
      // An IPv6 literal goes to the resolver in its brackets.
      {"http://[::1]:9/", "Cannot resolve host '[::1]': Name or service not known", "[::1]:9"},
      {"http://nowhere.example:8443/",
       "Cannot resolve host 'nowhere.example': Name or service not known", "nowhere.example:8443"},
      // International names are looked up in their ASCII form.
      {"https://B\xC3\x9C"
       "CHER.example/",
       nullptr, "xn--bcher-kva.example:443"},
      // UTS #46 maps full-width digits and dots: this is 127.0.0.1.
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E"
       "\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x91/",
       kPrivate, nullptr},
      {"http://xn--a.example/", "Invalid URL: invalid host", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // New for each case, or the log would still hold the lookups of earlier URLs.
    FakeResolver resolver = standard_resolver();
    auto target = check_export_url(c.url, resolver.fn());
    if (c.message == nullptr) {
      EXPECT_TRUE(target) << target.error().message;
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().status, 400);
      // Only the start is compared, which lets a case such as "Invalid URL: " leave the parser's
      // detail open.
      EXPECT_TRUE(target.error().message.starts_with(c.message)) << target.error().message;
    }
    const std::vector<std::string> expected =
        c.lookup ? std::vector<std::string>{c.lookup} : std::vector<std::string>{};
    // Compared for accepted and refused URLs alike. It fails on a second lookup of the same name
    // as well as on one made for a host that should have been judged by its text.
    EXPECT_EQ(resolver.lookups, expected);
  }
}

TEST(ExportGuardTest, TargetCarriesTheNormalisedUrlHostAndAddresses) {
  struct Case {
    const char* url;
    const char* normalised;
    const char* host;
  };
  // A port is dropped only when it is the scheme's default: 80 goes for http and 443 for https,
  // while 8080 stays. Dot segments are resolved, so /a/./b/../c becomes /a/c. User-info, query and
  // fragment stay in the URL, but the host is kept without user-info and port.
  const Case cases[] = {
      {"HTTPS://EXAMPLE.COM", "https://example.com/", "example.com"},
      {"http://example.com:80/a/./b/../c", "http://example.com/a/c", "example.com"},
      {"https://example.com:443/hook/?k=v#frag", "https://example.com/hook/?k=v#frag",
       "example.com"},
      {"http://user:pw@example.com:8080/x", "http://user:pw@example.com:8080/x", "example.com"},
      {"http://198.18.0.1:80", "http://198.18.0.1/", "198.18.0.1"},
      {"https://B\xC3\x9C"
       "CHER.example/x",
       "https://xn--bcher-kva.example/x", "xn--bcher-kva.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FakeResolver resolver = standard_resolver();
    auto target = check_export_url(c.url, resolver.fn());
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_EQ(target->url, c.normalised);
    EXPECT_EQ(target->host, c.host);
  }

  FakeResolver resolver = standard_resolver();
  // Both answers must be kept, in the resolver's order and with the URL's port 8443.
  auto both = check_export_url("https://v6.example:8443/", resolver.fn());
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->addresses.size(), 2u);
  EXPECT_EQ(both->addresses[0].text(), "[2606:2800:220:1::1]:8443");
  EXPECT_EQ(both->addresses[1].text(), "93.184.216.34:8443");
}

TEST(ExportGuardTest, AddressClasses) {
  struct Case {
    const char* ip;
    bool refused;
  };
  const Case cases[] = {
      {"9.255.255.255", false},
      {"10.0.0.0", true},
      {"126.255.255.255", false},
      {"127.255.255.255", true},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.32.0.0", false},
      {"192.168.255.255", true},
      {"192.169.0.0", false},
      {"169.254.0.1", true},
      {"169.255.0.1", false},
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"255.255.255.255", true},
      {"255.255.255.254", false},
      {"192.0.2.9", true},
      {"192.0.3.9", false},
      {"198.51.100.9", true},
      {"203.0.113.9", true},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"198.18.0.1", false},
      {"224.0.0.1", false},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", true},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"2606:4700::1", false},
      // Forms that carry an IPv4 address follow that address.
      {"::ffff:10.0.0.5", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.1", true},
      {"::a00:1", true},
      {"::808:808", false},
      {"::0.0.0.2", false},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::a00:1", false},
      {"2002:a00:1::", true},
      {"2002:a9fe:a9fe::1", true},
      {"2002:808:808::", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_refused_export_address(address(c.ip)), c.refused) << c.ip;
  }
}

TEST(ExportGuardTest, ClientIsPinnedDirectAndBounded) {
  FakeResolver resolver = standard_resolver();
  auto target = check_export_url("https://v6.example:8443/x", resolver.fn());
  ASSERT_TRUE(target) << target.error().message;
  auto client = build_export_client(*target);
  ASSERT_TRUE(client) << client.error().message;
  const platform::HttpPost& settings = client->settings();
  EXPECT_EQ(settings.url, "https://v6.example:8443/x");
  // One entry holds host, port and then all checked addresses, separated by commas, with IPv6 in
  // brackets. The client therefore connects to what the guard judged and does not look the name up
  // again.
  EXPECT_EQ(settings.resolve,
            std::vector<std::string>{"v6.example:8443:[2606:2800:220:1::1],93.184.216.34"});
  // A redirect would lead to a URL that never went through the guard.
  EXPECT_FALSE(settings.follow_redirects);
  // A proxy would make the connection itself, and the pinned addresses would no longer decide
  // where the export goes.
  EXPECT_TRUE(settings.no_proxy);
  EXPECT_TRUE(settings.discard_body);
  EXPECT_EQ(settings.timeouts.connect, std::chrono::seconds(5));
  // The total covers the connect phase too, so a receiver that accepts and then stays silent is
  // dropped after 10 seconds.
  EXPECT_EQ(settings.timeouts.total, std::chrono::seconds(10));

  // Built by hand, since check_export_url already refuses a name without addresses. With nothing
  // to pin, no client may be made; the status is 500 here, not the 400 given for a bad URL.
  ExportTarget empty{"https://x.example/", "x.example", {}};
  auto refused = build_export_client(empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 500);
}

}  // namespace
}  // namespace kf::server
