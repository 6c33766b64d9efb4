// The embedded page and the static files: the policy admits exactly the
// page's inline script and same-origin scripts, the page's scripts are the
// vendored files the server itself serves, with their hashes as integrity,
// and "/app" serves dashboard/dist under the working directory and nothing
// outside it.
#include "server/dashboard.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "core/provenance/digest.h"
#include "platform/files.h"
#include "server/router.h"
#include "server_test_util.h"
#include "support/temp_dir.h"

namespace kf::server {
namespace {

using test::handle;
using test::header_or_none;
using test::request;

const std::string kVendorDir = std::string(KF_TEST_DATA_DIR) + "/../../dashboard/vendor";

// A failed read is recorded with its path and gives an empty string, so the caller carries on and
// its own comparison fails too. ASSERT cannot be used here because the function returns a value.
std::string file_text(const std::string& path) {
  auto text = platform::read_file(path);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

// Builds the value of an integrity attribute: the algorithm's name, a dash and the digest in
// base64. A SHA-384 digest has 48 bytes, which encode to 64 characters plus a closing NUL, so 65
// of the 80 bytes are used. The length returned leaves the NUL out.
std::string sri_sha384(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha384(), nullptr), 1);
  unsigned char encoded[80];
  const int len = EVP_EncodeBlock(encoded, digest, static_cast<int>(n));
  return "sha384-" + std::string(reinterpret_cast<const char*>(encoded), len);
}

// Each call opens a fresh in-memory store, so routers share no data. Without a token the router
// asks for none.
Router page_router(std::optional<std::string> api_token = std::nullopt) {
  return Router(test::app_state(*TraceStore::open_in_memory().wait()),
                Router::Options{std::move(api_token), {}});
}

// The src and integrity attributes of the page's script tags that have a src.
std::map<std::string, std::string> script_sources(const std::string& page) {
  std::map<std::string, std::string> out;
  const std::regex tag("<script\\b([^>]*)>");
  const std::regex src("\\bsrc=\"([^\"]*)\"");
  const std::regex integrity("\\bintegrity=\"([^\"]*)\"");
  for (std::sregex_iterator it(page.begin(), page.end(), tag), end; it != end; ++it) {
    const std::string attributes = (*it)[1];
    std::smatch s;
    // A tag without src is an inline script, which the policy admits by its hash instead.
    if (!std::regex_search(attributes, s, src)) continue;
    std::smatch i;
    // A script without integrity is kept with an empty hash, so comparing the map with the
    // expected one fails instead of passing over it. For example, src="/vendor/a.js" with
    // integrity="sha384-x" gives the entry "/vendor/a.js" to "sha384-x".
    out[s[1]] = std::regex_search(attributes, i, integrity) ? std::string(i[1]) : "";
  }
  return out;
}

TEST(DashboardPage, ServedWithAPolicyThatAdmitsOnlyItsInlineScript) {
  const Response page = handle(page_router(), request("GET", "/"));
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(header_or_none(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, embedded_dashboard_page());
  EXPECT_EQ(page.body, file_text(std::string(KF_TEST_DATA_DIR) + "/../../dashboard/index.html"));

  const std::string_view script = dashboard_inline_script(page.body);
  // Guards the hash check below: had the extraction found nothing, the hash of an empty text could
  // still agree on both sides.
  ASSERT_GT(script.size(), 1000u);
  const std::string csp = header_or_none(page, "content-security-policy");
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self' 'sha256-" + sha256_base64(script) +
                "'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
                "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  // One inline script only: a second would be blocked by the policy.
  const std::string body = page.body;
  // The second search starts one past the first match. It looks for the bare tag, so scripts with
  // a src attribute are not counted.
  EXPECT_EQ(body.find("<script>", body.find("<script>") + 1), std::string::npos);
  EXPECT_EQ(handle(page_router(), request("HEAD", "/")).body, "");
  // The page names no address off this server, for scripts or anything else.
  EXPECT_EQ(body.find("http://"), std::string::npos);
  EXPECT_EQ(body.find("https://"), std::string::npos);
}

TEST(DashboardPage, ScriptsAreTheServedVendoredFilesWithTheirHashes) {
  const std::string page(embedded_dashboard_page());
  std::istringstream lines(file_text(kVendorDir + "/INTEGRITY"));
  std::map<std::string, std::string> recorded;
  // INTEGRITY holds pairs of file name and hash separated by white space. If the file cannot be
  // read, the map stays empty and the size check stops the test.
  for (std::string file, hash; lines >> file >> hash;) recorded[file] = hash;
  ASSERT_EQ(recorded.size(), 2u);

  // Every script the page loads is one of the vendored files, from this
  // server, with the hash of the bytes the server sends.
  std::map<std::string, std::string> expected;
  for (const auto& [file, hash] : recorded) expected["/vendor/" + file] = hash;
  // Comparing whole maps works both ways: a script the page adds, one it drops and a changed hash
  // all fail.
  EXPECT_EQ(script_sources(page), expected);
  const Router router = page_router();
  for (const auto& [file, hash] : recorded) {
    const Response served = handle(router, request("GET", "/vendor/" + file));
    ASSERT_EQ(served.status, 200u) << file;
    // Closes the chain: the page's attribute equals the recorded hash, and the recorded hash
    // equals that of the bytes served. Replacing a vendored file without updating INTEGRITY fails
    // here.
    EXPECT_EQ(sri_sha384(served.body), hash) << file;
    EXPECT_EQ(served.body, file_text(kVendorDir + "/" + file)) << file;
  }
  EXPECT_TRUE(std::filesystem::exists(kVendorDir + "/alpinejs-csp-LICENSE.md"));
  EXPECT_TRUE(std::filesystem::exists(kVendorDir + "/chart.js-LICENSE.md"));
}

TEST(DashboardPage, VendorRoutesServeTheScriptsToAnyoneAndNothingElse) {
  // The page and its scripts load before anyone could give a token.
  const Router router = page_router("secret");
  ASSERT_EQ(vendored_scripts().size(), 2u);
  for (const VendoredScript& script : vendored_scripts()) {
    const std::string path = "/vendor/" + std::string(script.file_name);
    const Response get = handle(router, request("GET", path));
    ASSERT_EQ(get.status, 200u) << path;
    EXPECT_EQ(get.body, script.bytes) << path;
    EXPECT_EQ(header_or_none(get, "content-type"), "text/javascript; charset=utf-8") << path;
    // A year of caching (365 * 24 * 3600 = 31536000 seconds) with no revalidation means changed
    // bytes need a new URL, as a version in the file name gives.
    EXPECT_EQ(header_or_none(get, "cache-control"), "public, max-age=31536000, immutable");
    const Response head = handle(router, request("HEAD", path));
    EXPECT_EQ(head.status, 200u) << path;
    EXPECT_EQ(head.body, "") << path;
    // HEAD reports the length of the body that GET would send, although its own body is empty.
    EXPECT_EQ(header_or_none(head, "content-length"), std::to_string(script.bytes.size()));
    EXPECT_EQ(header_or_none(head, "content-type"), "text/javascript; charset=utf-8") << path;
  }
  // The path is known but the method is not offered, so the answer is 405 and not 404; even with a
  // token configured, it is not 401.
  EXPECT_EQ(handle(router, request("POST", "/vendor/chart.js-4.4.6.umd.js")).status, 405u);
  // Only the vendored scripts: not the other files of the folder, nor
  // anything a name could climb to.
  const Router open_router = page_router();
  // This router has no token, so a 404 comes from the path itself. The encoded slash, the extra
  // folder and the bare folder name must not reach a file either.
  for (const char* path :
       {"/vendor/", "/vendor/missing.js", "/vendor/INTEGRITY", "/vendor/chart.js-LICENSE.md",
        "/vendor/..%2Findex.html", "/vendor/a/chart.js-4.4.6.umd.js", "/vendor"}) {
    const Response r = handle(open_router, request("GET", path));
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, "") << path;
  }
}

// Runs the test body with a fresh working directory.
class DashboardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The router is a member and so exists before the directory changes; these tests therefore
    // need "/app" to be looked up under the working directory at request time.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time `dir_` goes. The working directory belongs to the whole process, and later tests would
  // inherit it.
  void TearDown() override { std::filesystem::current_path(previous_); }
  Response get(const std::string& target) { return handle(router_, request("GET", target)); }

  test::TempDir dir_;
  std::filesystem::path previous_;
  Router router_ = page_router();
};

TEST_F(DashboardFiles, WithoutDistEveryAppPathIsMissing) {
  for (const char* path : {"/app", "/app/", "/app/index.html", "/app/assets/x.js"}) {
    const Response r = get(path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // The embedded page does not depend on dist.
  EXPECT_EQ(get("/").status, 200u);
}

TEST_F(DashboardFiles, ServesDistFilesByExtensionAndNothingOutside) {
  std::filesystem::create_directories("dashboard/dist/assets");
  std::filesystem::create_directories("dashboard/dist/docs");
  // Each stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the first request.
  std::ofstream("dashboard/dist/index.html") << "<p>app</p>";
  // The upper-case extension checks that the content type is chosen without regard to case.
  std::ofstream("dashboard/dist/assets/app.JS") << "run()";
  std::ofstream("dashboard/dist/assets/style.css") << "p{}";
  std::ofstream("dashboard/dist/docs/index.html") << "docs";
  // Lies one level above dist. The climbing paths below and the link aim at this file, so serving
  // it would show as status 200 with the body "secret".
  std::ofstream("dashboard/secret.txt") << "secret";
  // A relative link target counts from the link's own folder: dashboard/dist/../secret.txt is
  // dashboard/secret.txt. The file exists, so the 404 for the link is a refusal and not a dangling
  // link.
  std::filesystem::create_symlink("../secret.txt", "dashboard/dist/link.txt");

  struct Case {
    const char* path;
    unsigned status;
    const char* body;
    const char* type;
  };
  // A folder answers with its index.html, with or without a closing slash, and is missing if it
  // has none, as assets shows. The encoded path decodes to assets/../../secret.txt, which climbs
  // out of assets and then out of dist. A slash after a file name and a doubled slash are missing
  // as well, so one file does not answer to many spellings.
  const Case cases[] = {
      {"/app", 200, "<p>app</p>", "text/html; charset=utf-8"},
      {"/app/", 200, "<p>app</p>", "text/html; charset=utf-8"},
      {"/app/assets/app.JS", 200, "run()", "text/javascript; charset=utf-8"},
      {"/app/assets/style.css", 200, "p{}", "text/css; charset=utf-8"},
      {"/app/docs/", 200, "docs", "text/html; charset=utf-8"},
      {"/app/docs", 200, "docs", "text/html; charset=utf-8"},
      {"/app/assets", 404, "", "(none)"},
      {"/app/../secret.txt", 404, "", "(none)"},
      {"/app/%2e%2e/secret.txt", 404, "", "(none)"},
      {"/app/assets%2F..%2F..%2Fsecret.txt", 404, "", "(none)"},
      {"/app/link.txt", 404, "", "(none)"},
      {"/app/index.html/", 404, "", "(none)"},
      {"/app//index.html", 404, "", "(none)"},
      {"/app/missing.js", 404, "", "(none)"},
  };
  for (const auto& c : cases) {
    const Response r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(header_or_none(r, "content-type"), c.type) << c.path;
  }
  EXPECT_EQ(dashboard_content_type("a/b.woff2"), "font/woff2");
  // The dot belongs to the folder, not to the file name, so "c" has no extension and gets the
  // general binary type.
  EXPECT_EQ(dashboard_content_type("a.b/c"), "application/octet-stream");
}

}  // namespace
}  // namespace kf::server
