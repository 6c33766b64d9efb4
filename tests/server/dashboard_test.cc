// The embedded page and the static files: the policy admits exactly the
// page's inline script, the page's integrity attributes are the vendored
// files' hashes, and "/app" serves dashboard/dist under the working
// directory and nothing outside it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/provenance/digest.h"
#include "platform/files.h"
#include "server/dashboard.h"
#include "server/router.h"
#include "server_test_util.h"
#include "support/temp_dir.h"

namespace kf::server {
namespace {

using test::handle;
using test::header_or_none;
using test::request;

const std::string kVendorDir = std::string(KF_TEST_DATA_DIR) + "/../../dashboard/vendor";

std::string file_text(const std::string& path) {
  auto text = platform::read_file(path);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

std::string sri_sha384(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha384(), nullptr), 1);
  unsigned char encoded[80];
  const int len = EVP_EncodeBlock(encoded, digest, static_cast<int>(n));
  return "sha384-" + std::string(reinterpret_cast<const char*>(encoded), len);
}

Router page_router() {
  return Router(test::app_state(*TraceStore::open_in_memory().wait()), Router::Options{});
}

TEST(DashboardPage, ServedWithAPolicyThatAdmitsOnlyItsInlineScript) {
  const Response page = handle(page_router(), request("GET", "/"));
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(header_or_none(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, embedded_dashboard_page());
  EXPECT_EQ(page.body, file_text(std::string(KF_TEST_DATA_DIR) + "/../../dashboard/index.html"));

  const std::string_view script = dashboard_inline_script(page.body);
  ASSERT_GT(script.size(), 1000u);
  EXPECT_EQ(header_or_none(page, "content-security-policy"),
            "default-src 'self'; script-src 'self' https://cdn.jsdelivr.net 'sha256-" +
                sha256_base64(script) +
                "'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
                "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  // One inline script only: a second would be blocked by the policy.
  const std::string body = page.body;
  EXPECT_EQ(body.find("<script>", body.find("<script>") + 1), std::string::npos);
  EXPECT_EQ(handle(page_router(), request("HEAD", "/")).body, "");
}

TEST(DashboardPage, IntegrityAttributesAreTheVendoredFilesHashes) {
  const std::string page(embedded_dashboard_page());
  std::istringstream lines(file_text(kVendorDir + "/INTEGRITY"));
  const std::pair<std::string, std::string> scripts[] = {
      {"alpinejs-csp-3.14.1.min.js",
       "https://cdn.jsdelivr.net/npm/@alpinejs/csp@3.14.1/dist/cdn.min.js"},
      {"chart.js-4.4.6.umd.js", "https://cdn.jsdelivr.net/npm/chart.js@4.4.6/dist/chart.umd.js"},
  };
  std::map<std::string, std::string> recorded;
  for (std::string file, hash; lines >> file >> hash;) recorded[file] = hash;
  for (const auto& [file, url] : scripts) {
    const std::string hash = sri_sha384(file_text(kVendorDir + "/" + file));
    EXPECT_EQ(recorded[file], hash) << file;
    EXPECT_NE(page.find("src=\"" + url + "\" integrity=\"" + hash + "\" crossorigin=\"anonymous\""),
              std::string::npos)
        << file;
  }
  EXPECT_TRUE(std::filesystem::exists(kVendorDir + "/alpinejs-csp-LICENSE.md"));
  EXPECT_TRUE(std::filesystem::exists(kVendorDir + "/chart.js-LICENSE.md"));
}

// Runs the test body with a fresh working directory.
class DashboardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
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
  EXPECT_EQ(get("/").status, 200u);
}

TEST_F(DashboardFiles, ServesDistFilesByExtensionAndNothingOutside) {
  std::filesystem::create_directories("dashboard/dist/assets");
  std::filesystem::create_directories("dashboard/dist/docs");
  std::ofstream("dashboard/dist/index.html") << "<p>app</p>";
  std::ofstream("dashboard/dist/assets/app.JS") << "run()";
  std::ofstream("dashboard/dist/assets/style.css") << "p{}";
  std::ofstream("dashboard/dist/docs/index.html") << "docs";
  std::ofstream("dashboard/secret.txt") << "secret";
  std::filesystem::create_symlink("../secret.txt", "dashboard/dist/link.txt");

  struct Case {
    const char* path;
    unsigned status;
    const char* body;
    const char* type;
  };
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
  EXPECT_EQ(dashboard_content_type("a.b/c"), "application/octet-stream");
}

}  // namespace
}  // namespace kf::server
